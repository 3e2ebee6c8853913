#pragma once

namespace corvane {

class MainForm;

// The dialogs behind the hidden "&Device" and "&Server" buttons, shown modally over the window
// once the operator PIN, when one is set, was given.
void openReaderSettings(MainForm& window);
void openServerSettings(MainForm& window);

} // namespace corvane
