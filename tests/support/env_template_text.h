#pragma once
// The .env placeholder a first start writes: the runner's placeholder and the shell's template
// begin with the same lines, so their tests compare against one text.

#include <string>

#include "common/deploy_config.h"

namespace zerva::testing {

// Everything up to and including the SUPABASE_ANON_KEY line.
inline std::string env_template_head() {
    return std::string(
               "# Zerva Runner - File di configurazione\n"
               "# Inserisci le tue credenziali qui sotto\n"
               "\n"
               "# Bybit API Keys (obbligatorie)\n"
               "BYBIT_API_KEY=\n"
               "BYBIT_API_SECRET=\n"
               "BYBIT_ENV=testnet\n"
               "\n"
               "# Supabase Configuration (obbligatorie)\n"
               "SUPABASE_URL=") +
           deploy::SUPABASE_URL + "\nSUPABASE_ANON_KEY=" + deploy::SUPABASE_ANON_KEY + "\n";
}

}  // namespace zerva::testing
