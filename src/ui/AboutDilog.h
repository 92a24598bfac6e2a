#pragma once
#include "ui/AboutDialogBase.h"

// The about box: icon, name, version and credits, and a link to the service.
class AboutDilog : public AboutDialogBase {
public:
    AboutDilog();
};
