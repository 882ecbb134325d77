#pragma once

#include "common/json.h"
#include "exchange/bybit_client.h"
#include "net/http_session.h"
#include "runner/data_store.h"
