/*
 * Asks the configuration object afresh on each call; without one, it logs a line and reads this
 * machine's clock.
 */
#include "runtime/ServerTime.h"

#include "host/basekit/Clock.h"
#include "host/basekit/Logger.h"
#include "host/config/IZefConfig.h"
#include "runtime/ObjectGetters.h"

uint32_t getServerTime() {
    if (std::shared_ptr<Config::IZefConfig> config = getConfig()) return config->getServerTime();
    Logger::LogA(3, "ZefConfigManager", "get_config_manager_failed");
    return static_cast<uint32_t>(::Clock::wallSeconds());
}
