#include "engine/PluginManager.h"

namespace engine
{

PluginManager::PluginManager (Engine& e) : engine (e) {}

PluginManager::~PluginManager() = default;

} // namespace engine
