// Start-up's first steps as a program: parse the flags, read the configuration, print what came
// out as key=value lines. Flag and configuration failures end it the way they end the agent.
#include <cstdio>
#include <string>

#include "config/config.hpp"
#include "config/flags.hpp"
#include "platform/folders.hpp"

int main(int argc, char** argv) {
    using namespace tavro;
    config::FlagDefaults defaults;
    defaults.workDir = platform::GetWorkDir();
    auto flags = config::ParseArgs(argc, argv, defaults);
    if (!flags) config::ExitWith(flags.error());
    std::string given;
    for (const auto& name : flags->given) given += (given.empty() ? "" : ",") + name;
    std::printf("flag.p=%s\nflag.c=%s\nflag.lp=%s\nflag.ll=%s\nflag.lbp=%s\nflag.set=%s\n",
                flags->port.c_str(), flags->confName.c_str(), flags->logPath.c_str(),
                flags->logLevel.c_str(), flags->libsPath.c_str(), given.c_str());

    auto cfg = config::InitConfig(flags->confName, platform::GetResourceDir());
    if (!cfg) config::ExitWith(cfg.error());
    std::printf("port=%lld\ndeviceId=%s\nclient.type=%lld\napi_base.ws=%s\ntokenInfos=%zu\n",
                static_cast<long long>(cfg->Port), cfg->DeviceID.c_str(),
                static_cast<long long>(cfg->Client.Type), cfg->ApiBase.Ws.c_str(),
                cfg->TokenInfos.size());
    return 0;
}
