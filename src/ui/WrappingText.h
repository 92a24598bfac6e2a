#pragma once
#include <wx/stattext.h>

// A label whose text is broken into lines at a width of so many average characters of its font: a
// long message makes its window taller, never wider, whatever the font size. With `fullWidth` it
// is always that wide, so that no message changes its window's width.
class WrappingText : public wxStaticText {
public:
    WrappingText(wxWindow* parent, int widthInChars, const wxString& label = wxEmptyString, bool fullWidth = true);

    void SetLabel(const wxString& label) override;
    // The text as it was given, without the breaks added to it.
    wxString GetLabel() const override { return m_text; }
    // The width the text is broken at, in pixels.
    int wrapWidth() const;

private:
    int m_chars;
    bool m_fullWidth;
    wxString m_text;
    bool m_wrapping = false;
};
