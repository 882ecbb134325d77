#pragma once

#include "sibling.h"
#include "ui/tray_ui.h"
