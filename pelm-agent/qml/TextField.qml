// The single-line field of the registration form: the launcher's field under
// the names these windows use (input_type 0 text, 1 password).
import QtQuick

LauncherTextField {
    property string placeholder_text: ""
    property bool has_error: false
    property int input_type: 0

    placeholder: placeholder_text
    error: has_error
    password: input_type === 1
}
