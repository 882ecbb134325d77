#pragma once

#include "shell/across.h"
