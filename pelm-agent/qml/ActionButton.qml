// The push button of the permissions and registration windows: the
// launcher's button under the names these windows use.
import QtQuick

RegistrationAction {
    property string label: ""
    text: label
}
