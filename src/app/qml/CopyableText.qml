// A text to select and copy (a code, an address, a link): read-only, in the monospace face, a Tab
// stop like the controls. Reached by Tab it is selected whole, so that Ctrl+C copies it at once;
// the keyboard's ring marks it as it marks a control.
import QtQuick

TextEdit {
    id: copyable
    readOnly: true
    selectByMouse: true
    selectByKeyboard: true
    activeFocusOnTab: true
    font.family: "monospace"
    font.pixelSize: theme.caption
    color: theme.ink
    // The primary button's fill and ink: readable in both schemes.
    selectionColor: theme.brand
    selectedTextColor: theme.onBrand
    wrapMode: TextEdit.WrapAnywhere
    Accessible.role: Accessible.EditableText
    onActiveFocusChanged: {
        if (activeFocus) selectAll()
        else deselect()
    }
    FocusRing { shown: copyable.activeFocus; cornerRadius: 3 }
}
