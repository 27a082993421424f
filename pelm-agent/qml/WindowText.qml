// A text of the permissions, registration and settings windows, read out by
// assistive technology as the text it holds in full (also where it is
// elided or wrapped on the screen).
import QtQuick

Text {
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
