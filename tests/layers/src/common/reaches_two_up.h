#pragma once

#include "bridge/bridge_http.h"
