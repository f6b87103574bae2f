#include <exception>
#include <iostream>

#include "certificate_utility/utility.hpp"

int main(int argc, char* argv[])
{
    try {
        return certificate_utility::run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "Unexpected error: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Unexpected error." << std::endl;
    }
    return 1;
}
