// The discovery document read from JSON text, with both links keys.
#include "fuzz/discovery_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using orvi::connection::http::rest::discovery;
    const std::string text(reinterpret_cast<const char*>(data), size);
    orvi::fuzz::exercise_discovery([&] { return discovery::from_json(text); });
    orvi::fuzz::exercise_discovery([&] { return discovery::from_json(text, "data"); });
    return 0;
}
