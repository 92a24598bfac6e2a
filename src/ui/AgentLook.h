#pragma once
#include <wx/colour.h>

class wxIconBundle;
class wxTopLevelWindow;
class wxWindow;

// What every window of the agent shares whatever the desktop's theme: its name and icon, and text
// that stays readable on the fixed panel colours.
namespace AgentLook {

// Text on the panels: dark whatever the theme, well above a contrast of 4.5:1 on them.
extern const wxColour kText;
extern const wxColour kLink;

// The agent's icon in the sizes window lists, task bars and switchers ask for.
const wxIconBundle& icons();
// Gives the window the agent's icon, the agent's name as title when it has none, and a text colour
// to every label, check box and link that sits on a background colour the agent set.
void dress(wxTopLevelWindow* window);
// The agent's icon for windows made by the toolkit itself, such as message boxes.
void setDefaultIcon();
// Makes the window a dialog of `owner` for the window manager or compositor: it stays above
// `owner` and is placed over it, never behind it or apart in a corner. Null clears it.
void keepAbove(wxTopLevelWindow* window, wxTopLevelWindow* owner);

}  // namespace AgentLook
