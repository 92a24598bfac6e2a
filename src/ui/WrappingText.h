#pragma once
#include <wx/stattext.h>

// A label as wide as so many average characters of its font, whose text is broken into lines at
// that width: a long message makes its window taller, never wider, whatever the font size.
class WrappingText : public wxStaticText {
public:
    WrappingText(wxWindow* parent, int widthInChars, const wxString& label = wxEmptyString, long style = 0);

    void SetLabel(const wxString& label) override;
    // The text as it was given, without the breaks added to it.
    wxString GetLabel() const override { return m_text; }
    // The width the text is broken at, in pixels.
    int wrapWidth() const;

private:
    int m_chars;
    wxString m_text;
    bool m_wrapping = false;
};
