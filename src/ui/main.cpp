// NerelioAgent: the toolkit's entry routine creates the application object and runs it.
#include "ui/PelagorApp.h"

wxIMPLEMENT_APP(PelagorApp);
