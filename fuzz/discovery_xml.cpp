// The discovery document read from XML text.
#include "fuzz/discovery_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using orvi::connection::http::rest::discovery;
    const std::string text(reinterpret_cast<const char*>(data), size);
    orvi::fuzz::exercise_discovery([&] { return discovery::from_xml(text); });
    return 0;
}
