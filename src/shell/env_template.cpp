#include "shell/env_template.h"

#include <exception>
#include <system_error>

#include "common/env_text.h"
#include "common/logging.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace zerva::shell {

namespace fs = std::filesystem;

std::string env_template_text() {
    return common::join_lines(common::env_template_lines(), platform::line_ending());
}

void ensure_env_template(const std::optional<fs::path>& config_dir) {
    auto logger = common::app_logger();
    try {
        const fs::path dir = config_dir ? *config_dir : platform::config_dir();
        const fs::path path = dir / ".env";
        try {
            platform::create_private_dir(dir);
        } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the write below reports it
        }

        std::error_code ec;
        if (!fs::exists(path, ec)) {
            try {
                platform::write_file_atomic(path, env_template_text());
                logger->info("Creato template .env in: {}", platform::path_text(path));
            } catch (const std::exception& e) {
                logger->error("Errore creazione template .env: {}", e.what());
            }
            return;
        }

        std::string text;
        try {
            text = platform::read_utf8_file_or_throw(path);
        } catch (const std::exception& e) {
            logger->error("Errore lettura .env: {}", e.what());
            // Stopping here protects the user's settings: the update below rewrites the whole file
            // from this text, so going on without it would lose them.
            return;
        }
        if (common::dotenv_assigns(text, "RUNNER_BACKEND_URL")) {
            return;
        }

        const std::string eol = platform::line_ending();
        // An unfinished last line is ended first, or the block would run into it. The further line
        // ending leaves a blank line between: "A=1", an empty line, then the block.
        if (text.empty() || text.back() != '\n') {
            text += eol;
        }
        text += eol;
        text += common::join_lines(common::env_backend_block_lines(), eol);
        try {
            platform::write_file_atomic(path, text);
            logger->info("Aggiunto RUNNER_BACKEND_URL mancante in: {}", platform::path_text(path));
        } catch (const std::exception& e) {
            logger->error("Errore aggiornamento .env (RUNNER_BACKEND_URL): {}", e.what());
        }
    } catch (const std::exception& e) {
        // Locating the folder itself failed (no home directory): start-up goes on without .env.
        logger->error("Errore creazione template .env: {}", e.what());
    }
}

void load_env_before_bridge(const std::optional<fs::path>& config_dir) {
    try {
        const fs::path path = (config_dir ? *config_dir : platform::config_dir()) / ".env";
        std::error_code ec;
        if (fs::exists(path, ec)) {
            common::load_dotenv(path);
        }
    } catch (const std::exception& e) {
        common::app_logger()->error("Errore caricamento .env: {}", e.what());
    }
}

}  // namespace zerva::shell
