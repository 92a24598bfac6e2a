#include "native/Device.h"

Device::~Device() {}
