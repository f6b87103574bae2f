#include <exception>
#include <iostream>

#include "certificate_utility/utility.hpp"
#include "shared/platform/path_text.hpp"

int main(int argc, char* argv[])
{
    try {
        // Paths come as UTF-8 from the configuration and the environment.
        orvi::platform::use_utf8_paths();
        return certificate_utility::run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "Unexpected error: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Unexpected error." << std::endl;
    }
    return 1;
}
