/*
 * Builds the upload progress dialog's widgets and layout. One panel inside the dialog holds four
 * stacked blocks: the status line, the gauge with its percentage line, the Cancel-labelled action
 * button, and the done button. Each block has its own sizer, so the derived dialog can hide or
 * show widgets and refit. Both buttons are bound to virtual handlers that the derived dialog
 * overrides.
 */
#include "ui/UploadDivesProgressDialogBase.h"

#include <wx/sizer.h>

#include "ui/AgentLook.h"
#include "ui/WrappingText.h"

namespace {
// Outcome texts break at this many characters: the dialog grows taller, not wider than a screen.
const int kTextChars = 66;
}  // namespace

UploadDivesProgressDialogBase::UploadDivesProgressDialogBase(wxWindow* parent, wxWindowID id,
                                                             const wxString& title, const wxPoint& pos,
                                                             const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style) {
    // At least 450 pixels wide; -1 leaves the height to the sizers.
    SetSizeHints(wxSize(450, -1), wxDefaultSize);
    SetBackgroundColour(wxColour(251, 175, 23));

    wxBoxSizer* dialogSizer = new wxBoxSizer(wxVERTICAL);
    progressPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    progressPanel->SetBackgroundColour(wxColour(251, 221, 161));
    wxBoxSizer* blocks = new wxBoxSizer(wxVERTICAL);

    wxBoxSizer* statusBlock = new wxBoxSizer(wxVERTICAL);
    // The spacer pushes the status line to the bottom of its block, next to the gauge.
    statusBlock->AddStretchSpacer();
    statusText = new WrappingText(progressPanel, kTextChars, "Status:");
    statusBlock->Add(statusText, 0, wxEXPAND | wxLEFT, 10);
    // Proportion 4 against 1 for each of the other three blocks: of any spare height, the status
    // block takes four sevenths.
    blocks->Add(statusBlock, 4, wxEXPAND, 0);

    // The percentage and the dive count under the bar, at their own width: "100 % - Dive 38 of 41"
    // is cut by no font size.
    wxBoxSizer* gaugeBlock = new wxBoxSizer(wxVERTICAL);
    progressGauge = new wxGauge(progressPanel, wxID_ANY, 100, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL);
    gaugeBlock->Add(progressGauge, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 5);
    // The label only gives the initial size; the derived dialog sets the real text when monitoring
    // starts.
    percentText = new WrappingText(progressPanel, kTextChars, "100%");
    gaugeBlock->Add(percentText, 0, wxEXPAND | wxALL, 5);
    blocks->Add(gaugeBlock, 1, wxEXPAND, 0);

    wxBoxSizer* actionBlock = new wxBoxSizer(wxVERTICAL);
    actionBlock->AddStretchSpacer();
    actionButton = new wxButton(progressPanel, wxID_ANY, "Cancel");
    actionBlock->Add(actionButton, 0, wxALIGN_RIGHT | wxALL, 5);
    blocks->Add(actionBlock, 1, wxEXPAND, 0);

    wxBoxSizer* doneBlock = new wxBoxSizer(wxHORIZONTAL);
    doneBlock->AddStretchSpacer();
    doneButton = new wxButton(progressPanel, wxID_ANY, "Finalize on Nerelio");
    doneBlock->Add(doneButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    blocks->Add(doneBlock, 1, wxEXPAND, 0);

    progressPanel->SetSizer(blocks);
    progressPanel->Layout();
    blocks->Fit(progressPanel);
    // The 20-pixel border leaves the dialog's darker background as a frame around the lighter
    // panel.
    dialogSizer->Add(progressPanel, 1, wxEXPAND | wxALL, 20);
    SetSizer(dialogSizer);
    Layout();
    dialogSizer->Fit(this);
    Centre(wxBOTH);
    AgentLook::dress(this);

    // Bound through the virtual members, so a click reaches the derived dialog's override; the
    // base version only skips the event.
    actionButton->Bind(wxEVT_BUTTON, &UploadDivesProgressDialogBase::actionButtonOnButtonClick, this);
    doneButton->Bind(wxEVT_BUTTON, &UploadDivesProgressDialogBase::doneButtonOnButtonClick, this);
}

UploadDivesProgressDialogBase::~UploadDivesProgressDialogBase() = default;
