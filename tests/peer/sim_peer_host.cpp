// Starts the exchange simulator alone on a free loopback port for the peer SDK check: prints
// "exchange <base url>" once ready, serves until its standard input closes.
#include <iostream>
#include <string>

#include "sandbox/exchange/exchange_server.h"

int main() {
    try {
        zerva::sandbox::ExchangeSimulator sim;
        sim.start("127.0.0.1", 0);
        std::cout << "exchange " << sim.base_url() << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        sim.stop();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "sim_peer_host: " << e.what() << std::endl;
        return 1;
    }
}
