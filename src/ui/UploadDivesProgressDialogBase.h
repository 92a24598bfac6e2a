/*
 * Declares the dialog's widgets as public pointers, so the derived dialog and its callers reach
 * them directly, and the two click handlers as virtual members.
 */
#pragma once
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/stattext.h>

// The layout of the upload progress dialog.
class UploadDivesProgressDialogBase : public wxDialog {
public:
    UploadDivesProgressDialogBase(wxWindow* parent, wxWindowID id = wxID_ANY,
                                  const wxString& title = "Upload Dives",
                                  const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                                  long style = wxDEFAULT_DIALOG_STYLE);
    ~UploadDivesProgressDialogBase() override;

    // Created in the constructor as children of the dialog or its panel; wxWidgets destroys them
    // along with the dialog.
    wxPanel* progressPanel;
    wxStaticText* statusText;
    wxGauge* progressGauge;
    wxStaticText* percentText;
    wxButton* actionButton;
    wxButton* doneButton;

protected:
    virtual void actionButtonOnButtonClick(wxCommandEvent& event) { event.Skip(); }
    virtual void doneButtonOnButtonClick(wxCommandEvent& event) { event.Skip(); }
};
