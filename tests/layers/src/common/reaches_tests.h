#pragma once

#include "tests/support/fake_clock.h"
