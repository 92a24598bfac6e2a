#include "ui/WrappingText.h"

WrappingText::WrappingText(wxWindow* parent, int widthInChars, const wxString& label, bool fullWidth)
    : wxStaticText(parent, wxID_ANY, wxEmptyString), m_chars(widthInChars), m_fullWidth(fullWidth) {
    SetLabel(label);
}

int WrappingText::wrapWidth() const { return m_chars * GetCharWidth(); }

void WrappingText::SetLabel(const wxString& label) {
    wxStaticText::SetLabel(label);
    // Wrap reads the text through GetLabel and sets the broken one through SetLabel again.
    if (m_wrapping) return;
    m_text = label;
    m_wrapping = true;
    Wrap(wrapWidth());
    m_wrapping = false;
    if (m_fullWidth) SetMinSize(wxSize(wrapWidth(), -1));
    InvalidateBestSize();
}
