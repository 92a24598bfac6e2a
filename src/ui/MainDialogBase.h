/*
 * Declares the main window's controls as public pointers and the handler hooks that the
 * constructor binds. The constructor creates every control as a child window, and the toolkit's
 * window hierarchy destroys them with the dialog.
 */
#pragma once
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

// The layout of the main window: the login panel and the upload panel, exactly one of them shown.
class MainDialogBase : public wxDialog {
public:
    MainDialogBase(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = wxEmptyString,
                   const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                   long style = wxDEFAULT_DIALOG_STYLE);
    ~MainDialogBase() override;

    // Shown before a sign-in; uploadDivesPanel replaces it afterwards.
    wxPanel* loginPanel;
    wxStaticBitmap* logoBitmap;
    wxStaticText* emailLabel;
    wxTextCtrl* emailTextCtrl;
    wxStaticText* passwordLabel;
    wxTextCtrl* passwordTextCtrl;
    wxButton* loginButton;
    wxBitmapButton* FBconnectButton;

    wxPanel* uploadDivesPanel;
    wxStaticBitmap* userPictureBitmap;
    wxStaticText* userNameText;
    wxStaticLine* panelSeparator;
    wxStaticText* selectMakeLabel;
    wxChoice* selectMakeChoice;
    wxStaticText* selectModelLabel;
    wxChoice* selectModelChoice;
    // Empty and hidden until a derived window fills it.
    wxStaticText* libraryNoteText;
    wxPanel* portPanel;
    wxStaticText* selectPortLabel;
    wxChoice* selectPortChoice;
    // Holds deviceSearchText and scrolls it when the screen cannot show all of it.
    wxScrolledWindow* messageArea;
    wxStaticText* deviceSearchText;
    wxButton* searchAgainButton;
    wxCheckBox* selectPortManualCheckBox;
    wxCheckBox* downloadAllCheckBox;
    wxStaticText* instructionsText;
    wxButton* uploadDivesButton;

protected:
    // Each default only skips the event, so it travels on to other handlers; a derived window
    // overrides the hooks it needs.
    virtual void loginButtonOnButtonClick(wxCommandEvent& event) { event.Skip(); }
    virtual void loginButtonOnUpdateUI(wxUpdateUIEvent& event) { event.Skip(); }
    virtual void FBconnectButtonOnButtonClick(wxCommandEvent& event) { event.Skip(); }
    virtual void FBconnectButtonOnUpdateUI(wxUpdateUIEvent& event) { event.Skip(); }
    virtual void selectMakeChoiceOnChoice(wxCommandEvent& event) { event.Skip(); }
    virtual void uploadDivesButtonOnButtonClick(wxCommandEvent& event) { event.Skip(); }
};
