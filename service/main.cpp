// velmod: hands the VPN client's service to the service control manager.
#include <cwchar>

#include <boost/log/trivial.hpp>

#include "shared/logging/escaped.hpp"
#include "shared/platform/data_folder.hpp"
#include "shared/platform/environment.hpp"
#include "shared/platform/memory.hpp"
#include "shared/platform/service_host.hpp"
#include "vpn_client/service/service.hpp"

int main()
{
    orvi::platform::share_heap_arenas();
    // OpenVPN runs as root with the files velmod writes below ProgramData: a
    // folder there that someone else could swap would make them theirs.
    const auto program_data = orvi::platform::environment_variable("ProgramData");
    if (program_data && !program_data->empty()) {
        if (const auto fault = orvi::platform::folder_chain_fault(*program_data)) {
            BOOST_LOG_TRIVIAL(fatal) << "[velmod] refusing the data folder: " << orvi::logging::escaped(*fault)
                                     << "; it and every folder above it must be root's alone";
            return 1;
        }
    }
    const wchar_t* name = L"VELMO_SERVICE_NAME";
    int status = 0;
    {
        velmo::service::service service(name, true, true, false);
        if (service.run_dispatcher()) {
            // Nonzero when the daemon failed: the code the service stopped with.
            status = service.exit_status();
        } else {
            std::wprintf(L"%ls failed to run w/err 0x%08lx\n", name,
                         static_cast<unsigned long>(orvi::platform::last_error()));
        }
    }
    return status;
}
