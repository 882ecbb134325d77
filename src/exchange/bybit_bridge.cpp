#include "exchange/bybit_bridge.h"

namespace zerva::exchange {

void reset_http_session() {}

}  // namespace zerva::exchange
