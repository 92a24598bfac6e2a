/*
 * Declares the about box's widgets as public members so a subclass can fill them and lay them out
 * again; each is a child window of the dialog. okButtonOnButtonClick is the hook for subclasses,
 * and by default it skips the event, so wxWidgets' own handling of the button still runs.
 */
#pragma once
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/hyperlink.h>
#include <wx/panel.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

// The layout of the about box.
class AboutDialogBase : public wxDialog {
public:
    AboutDialogBase(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = wxEmptyString,
                    const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                    long style = wxDEFAULT_DIALOG_STYLE);
    ~AboutDialogBase() override;

    wxPanel* aboutPanel;
    wxStaticBitmap* aboutIconBitmap;
    wxStaticText* appNameText;
    wxStaticText* aboutText;
    wxHyperlinkCtrl* homePageLink;
    wxButton* okButton;

protected:
    virtual void okButtonOnButtonClick(wxCommandEvent& event) { event.Skip(); }
};
