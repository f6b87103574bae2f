// velmod: hands the VPN client's service to the service control manager.
#include <cwchar>

#include "shared/platform/service_host.hpp"
#include "vpn_client/service/service.hpp"

int main()
{
    const wchar_t* name = L"VELMO_SERVICE_NAME";
    {
        velmo::service::service service(name, true, true, false);
        if (!service.run_dispatcher()) {
            std::wprintf(L"%ls failed to run w/err 0x%08lx\n", name,
                         static_cast<unsigned long>(orvi::platform::last_error()));
        }
    }
    return 0;
}
