#pragma once

#include "runner/runner_service.h"
