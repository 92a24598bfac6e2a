/*
 * Builds the main window's two panels in one vertical sizer, between stretch spacers that keep the
 * visible one centred. The login panel holds the e-mail and password fields, a login button and an
 * image button. The upload panel, hidden at first, holds an account column, a vertical line, and a
 * column with the make, model and port choices, a scrolling message area, check boxes and the
 * upload button. After the layout is fitted and centred, the constructor binds the controls to the
 * virtual hooks that a derived window overrides.
 */
#include "ui/MainDialogBase.h"

#include <wx/settings.h>
#include <wx/sizer.h>

#include <algorithm>

#include "ui/AgentLook.h"
#include "ui/EmbeddedImages.h"
#include "ui/WrappingText.h"

namespace {
// The frame colour frames the panels; the panel colour is reused for the port panel and the
// message area, so nested panels do not show as separate boxes.
const wxColour kFrameColour(251, 175, 23);
const wxColour kPanelColour(251, 221, 161);
// Messages in the upload panel break at this many characters, so that each new one makes the
// panel taller instead of wider.
const int kMessageChars = 50;
// Width in characters handed to the user-name text, as kMessageChars is for the messages.
const int kNameChars = 14;
}  // namespace

MainDialogBase::MainDialogBase(wxWindow* parent, wxWindowID id, const wxString& title,
                               const wxPoint& pos, const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style) {
    // Neither panel can make the window smaller than 500 by 450 pixels.
    SetSizeHints(wxSize(500, 450), wxDefaultSize);
    SetBackgroundColour(kFrameColour);

    wxBoxSizer* frameSizer = new wxBoxSizer(wxVERTICAL);
    // This spacer and the one added after the upload panel share any spare height equally, which
    // centres the shown panel vertically.
    frameSizer->AddStretchSpacer();

    // Login panel.
    loginPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL);
    loginPanel->SetBackgroundColour(kPanelColour);
    wxBoxSizer* loginSizer = new wxBoxSizer(wxVERTICAL);
    logoBitmap = new wxStaticBitmap(loginPanel, wxID_ANY, full_nerelio_grey_png_to_wx_bitmap());
    loginSizer->Add(logoBitmap, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 20);

    // One 13-point font for both entry fields, so they stay the same height.
    wxFont fieldFont(13, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL);
    wxBoxSizer* band = new wxBoxSizer(wxHORIZONTAL);
    // A 20-pixel gutter on each side of the rows, matched by the spacer added after them.
    band->AddSpacer(20);
    wxBoxSizer* rows = new wxBoxSizer(wxVERTICAL);

    wxBoxSizer* emailRow = new wxBoxSizer(wxHORIZONTAL);
    emailLabel = new wxStaticText(loginPanel, wxID_ANY, "E-Mail:", wxDefaultPosition, wxDefaultSize, wxALIGN_RIGHT);
    // Proportions 1 and 3: the label takes a quarter of the row's width and the field the rest.
    emailRow->Add(emailLabel, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    emailTextCtrl = new wxTextCtrl(loginPanel, wxID_ANY, wxEmptyString);
    emailTextCtrl->SetFont(fieldFont);
    emailRow->Add(emailTextCtrl, 3, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    rows->Add(emailRow, 0, wxEXPAND, 0);

    wxBoxSizer* passwordRow = new wxBoxSizer(wxHORIZONTAL);
    passwordLabel = new wxStaticText(loginPanel, wxID_ANY, "Password:", wxDefaultPosition, wxDefaultSize, wxALIGN_RIGHT);
    passwordRow->Add(passwordLabel, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    // wxTE_PROCESS_ENTER makes Enter in this field send wxEVT_TEXT_ENTER, which is bound below to
    // the login handler.
    passwordTextCtrl = new wxTextCtrl(loginPanel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                      wxTE_PASSWORD | wxTE_PROCESS_ENTER);
    passwordTextCtrl->SetFont(fieldFont);
    passwordRow->Add(passwordTextCtrl, 3, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    rows->Add(passwordRow, 0, wxEXPAND, 0);

    wxBoxSizer* buttonRow = new wxBoxSizer(wxHORIZONTAL);
    loginButton = new wxButton(loginPanel, wxID_ANY, "Login");
    // Both buttons get proportion 1, so they share the row's width equally.
    buttonRow->Add(loginButton, 1, wxALL, 5);
    FBconnectButton = new wxBitmapButton(loginPanel, wxID_ANY, FBloginbutton_png_to_wx_bitmap());
    buttonRow->Add(FBconnectButton, 1, wxALL, 5);
    // 40 pixels high, or more where the theme's button around the image needs it (a large font).
    for (wxButton* button : {loginButton, static_cast<wxButton*>(FBconnectButton)})
        button->SetMinSize(wxSize(-1, std::max(40, button->GetBestSize().y)));
    rows->Add(buttonRow, 0, wxEXPAND | wxBOTTOM, 10);

    band->Add(rows, 1, wxEXPAND, 0);
    band->AddSpacer(20);
    loginSizer->Add(band, 0, wxEXPAND, 0);
    loginPanel->SetSizer(loginSizer);
    loginPanel->Layout();
    // Fit gives the panel its sizer's minimum size before the panel goes into the frame sizer,
    // which then lays it out at that size.
    loginSizer->Fit(loginPanel);
    frameSizer->Add(loginPanel, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 20);

    // Upload panel: the account column, a separator and the choices column.
    uploadDivesPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL);
    uploadDivesPanel->SetBackgroundColour(kPanelColour);
    // Hidden until a sign-in; a hidden window takes no room in the frame sizer, so the first fit
    // is sized by the login panel alone.
    uploadDivesPanel->Hide();
    wxBoxSizer* uploadBand = new wxBoxSizer(wxHORIZONTAL);

    wxBoxSizer* account = new wxBoxSizer(wxVERTICAL);
    userPictureBitmap = new wxStaticBitmap(uploadDivesPanel, wxID_ANY, icon_about_png_to_wx_bitmap(),
                                           wxDefaultPosition, wxSize(100, 100));
    account->Add(userPictureBitmap, 0, wxEXPAND | wxTOP | wxBOTTOM | wxRIGHT, 5);
    // As wide as the picture above it: a long name takes more lines.
    userNameText = new WrappingText(uploadDivesPanel, kNameChars, "Logged in as...", false);
    account->Add(userNameText, 0, wxEXPAND | wxALL, 5);
    // The account column has no proportion: its width stays that of the picture and the name, and
    // the choices column takes the rest.
    uploadBand->Add(account, 0, wxLEFT | wxTOP, 10);

    panelSeparator = new wxStaticLine(uploadDivesPanel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_VERTICAL);
    uploadBand->Add(panelSeparator, 0, wxEXPAND | wxALL, 5);

    wxBoxSizer* choices = new wxBoxSizer(wxVERTICAL);
    wxBoxSizer* makeRow = new wxBoxSizer(wxHORIZONTAL);
    // A 35-pixel floor keeps the make, model and port rows the same height whatever their controls
    // measure.
    makeRow->SetMinSize(wxSize(-1, 35));
    selectMakeLabel = new wxStaticText(uploadDivesPanel, wxID_ANY, "Select Make:  ");
    makeRow->Add(selectMakeLabel, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    selectMakeChoice = new wxChoice(uploadDivesPanel, wxID_ANY);
    makeRow->Add(selectMakeChoice, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    choices->Add(makeRow, 0, wxEXPAND, 0);

    wxBoxSizer* modelRow = new wxBoxSizer(wxHORIZONTAL);
    modelRow->SetMinSize(wxSize(-1, 35));
    selectModelLabel = new wxStaticText(uploadDivesPanel, wxID_ANY, "Select Model:");
    modelRow->Add(selectModelLabel, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    selectModelChoice = new wxChoice(uploadDivesPanel, wxID_ANY);
    modelRow->Add(selectModelChoice, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    choices->Add(modelRow, 0, wxEXPAND, 0);
    // Under the model list, when the library that brings most models is missing.
    libraryNoteText = new wxStaticText(uploadDivesPanel, wxID_ANY, wxEmptyString);
    // Starts hidden and takes no room until a derived window sets its text and shows it.
    libraryNoteText->Hide();
    choices->Add(libraryNoteText, 0, wxLEFT | wxRIGHT | wxBOTTOM, 5);

    // A panel of its own, so that the label, list, message area, search button and manual check
    // box can be shown or hidden together.
    portPanel = new wxPanel(uploadDivesPanel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    portPanel->SetBackgroundColour(kPanelColour);
    wxBoxSizer* portSizer = new wxBoxSizer(wxVERTICAL);
    wxBoxSizer* portRow = new wxBoxSizer(wxHORIZONTAL);
    portRow->SetMinSize(wxSize(-1, 35));
    selectPortLabel = new wxStaticText(portPanel, wxID_ANY, "Select port:", wxDefaultPosition, wxDefaultSize, wxALIGN_RIGHT);
    portRow->Add(selectPortLabel, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    selectPortChoice = new wxChoice(portPanel, wxID_ANY);
    portRow->Add(selectPortChoice, 3, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    portSizer->Add(portRow, 0, wxEXPAND, 0);
    // What the search for a model's USB or Bluetooth devices found, or why it found nothing.
    // In an area of its own that scrolls when the screen is too short for the whole message.
    messageArea = new wxScrolledWindow(portPanel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL | wxBORDER_NONE);
    messageArea->SetBackgroundColour(kPanelColour);
    wxBoxSizer* messageSizer = new wxBoxSizer(wxVERTICAL);
    deviceSearchText = new WrappingText(messageArea, kMessageChars);
    // Room for the scroll bar beside the text rather than over it.
    messageSizer->Add(deviceSearchText, 0, wxRIGHT, std::max(0, wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, messageArea)));
    messageArea->SetSizer(messageSizer);
    // Each scroll step moves the message by one text line.
    messageArea->SetScrollRate(0, deviceSearchText->GetCharHeight());
    // Proportion 0: the area's height is its minimum size, set later by the window that fills in
    // the message.
    portSizer->Add(messageArea, 0, wxLEFT | wxRIGHT, 5);
    searchAgainButton = new wxButton(portPanel, wxID_ANY, "Search again");
    // Hidden until a model that can be searched for is chosen.
    searchAgainButton->Hide();
    portSizer->Add(searchAgainButton, 0, wxLEFT | wxRIGHT | wxTOP, 5);
    selectPortManualCheckBox = new wxCheckBox(portPanel, wxID_ANY, "Always select port manualy");
    portSizer->Add(selectPortManualCheckBox, 0, wxALL, 5);
    portPanel->SetSizer(portSizer);
    // Proportion 1: the port panel takes any spare height in the choices column.
    choices->Add(portPanel, 1, wxEXPAND | wxALL, 5);
    // Off: only the dives logged since the last upload from this computer are read.
    downloadAllCheckBox = new wxCheckBox(uploadDivesPanel, wxID_ANY, "Download all dives");
    choices->Add(downloadAllCheckBox, 0, wxALL, 5);

    instructionsText = new WrappingText(
        uploadDivesPanel, kMessageChars,
        "Connect your dive computer to your PC, put it in \"PC\" mode and then you are ready to hit \"Upload dives\"\nbutton.");
    choices->Add(instructionsText, 0, wxALL, 5);
    choices->AddSpacer(20);
    uploadDivesButton = new wxButton(uploadDivesPanel, wxID_ANY, "Upload Dives");
    choices->Add(uploadDivesButton, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    choices->AddSpacer(20);
    // The choices column fills the width beside the account column and sits centred against its
    // height.
    uploadBand->Add(choices, 1, wxALIGN_CENTER_VERTICAL | wxTOP | wxRIGHT, 10);

    uploadDivesPanel->SetSizer(uploadBand);
    uploadDivesPanel->Layout();
    uploadBand->Fit(uploadDivesPanel);
    frameSizer->Add(uploadDivesPanel, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 20);
    // Pairs with the spacer added first, so the shown panel stays centred vertically.
    frameSizer->AddStretchSpacer();

    SetSizer(frameSizer);
    Layout();
    // Layout and then Fit size the window around the shown panel before it is centred on the
    // screen.
    frameSizer->Fit(this);
    Centre(wxBOTH);
    AgentLook::dress(this);

    // Bound only after every control exists. Enter in the password field and the Login button
    // reach the same handler.
    passwordTextCtrl->Bind(wxEVT_TEXT_ENTER, &MainDialogBase::loginButtonOnButtonClick, this);
    loginButton->Bind(wxEVT_BUTTON, &MainDialogBase::loginButtonOnButtonClick, this);
    // The update-UI handlers run during idle time, which lets an override enable or disable the
    // buttons as state changes.
    loginButton->Bind(wxEVT_UPDATE_UI, &MainDialogBase::loginButtonOnUpdateUI, this);
    FBconnectButton->Bind(wxEVT_BUTTON, &MainDialogBase::FBconnectButtonOnButtonClick, this);
    FBconnectButton->Bind(wxEVT_UPDATE_UI, &MainDialogBase::FBconnectButtonOnUpdateUI, this);
    selectMakeChoice->Bind(wxEVT_CHOICE, &MainDialogBase::selectMakeChoiceOnChoice, this);
    uploadDivesButton->Bind(wxEVT_BUTTON, &MainDialogBase::uploadDivesButtonOnButtonClick, this);
}

MainDialogBase::~MainDialogBase() = default;
