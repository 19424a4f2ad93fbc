// The plug-in family, registered third. Every handler reads all its
// parameters first, so a wrong JSON type fails before any check, then checks
// the required ones in order before the manager is called once. Methods that
// change the Edit are refused while an off-thread render holds it;
// rpc/RenderGate.cpp lists them.

#include "methods/PluginMethods.h"

#include "plugins/PluginManager.h"
#include "rpc/IPCServer.h"
#include "support/Params.h"

#include <stdexcept>

using nlohmann::json;

namespace
{
// An index the method cannot do without: absent reads as -1.
void requireIndex (int index, const char* key)
{
    // Every negative index counts as missing, so -5 gets the same message as an absent one, while
    // 0 passes as the first position. No upper bound is tested here.
    if (index < 0)
        throw std::runtime_error (std::string (key) + " is required");
}

// The address every per-plug-in method starts with.
struct PluginAddress
{
    // Declared before pluginIndex, and members are initialised in that order, so a wrong type in
    // trackId is the one reported when both are wrong.
    std::string trackId;
    // With -1 for an absent index, check() can refuse the request; a default of 0 would silently
    // address the first plug-in.
    int pluginIndex = -1;

    // Construction only reads. Keeping the checks in check() lets a handler read its further
    // parameters in between, and a handler that forgets that call would pass an empty track or -1
    // to the manager.
    explicit PluginAddress (const json& params)
        : trackId (readParam (params, "trackId", "")), pluginIndex (readParam (params, "pluginIndex", -1))
    {
    }

    // Checked after every other parameter is read.
    void check() const
    {
        // The track comes first, so a request lacking both values is told about trackId.
        requireText (trackId, "trackId");
        requireIndex (pluginIndex, "pluginIndex");
    }
};

// Turns a manager's false into a normal reply. Methods built on it do not throw when the operation
// is refused, so clients must test "success".
json success (bool ok)
{
    return { { "success", ok } };
}

// Methods whose only parameters are the plug-in's address.
template <typename Call>
MethodHandler onPlugin (Call call)
{
    // The callable is copied into the handler, which outlives this function. What the callable
    // itself captured by reference, here the plug-in manager, must outlive the handler.
    return [call] (const json& params) -> json {
        const PluginAddress at (params);
        at.check();
        return call (at);
    };
}

// Methods with the address and one required index after it.
template <typename Call>
MethodHandler onPluginIndex (const char* key, Call call)
{
    // Only the pointer to the key is stored, not its text, so callers must pass a string literal
    // or another string that lasts as long as the handler.
    return [key, call] (const json& params) -> json {
        const PluginAddress at (params);
        // Read ahead of the address check to keep the family's order. A request with trackId "t1"
        // and pluginIndex 0 but no programIndex reads -1 here, passes at.check() and then fails
        // with "programIndex is required".
        const int index = readParam (params, key, -1);
        at.check();
        requireIndex (index, key);
        return call (at, index);
    };
}
} // namespace

void registerPluginMethods (IPCServer& server, PluginManager& plugins)
{
    server.registerMethod ("plugin.scan", [&plugins] (const json&) -> json {
        // Starting from an explicit array makes an empty scan answer [] where a default json value
        // would answer null. The scan runs inside the handler, so the reply waits for it.
        json result = json::array();
        for (const auto& descriptor : plugins.scanPlugins())
            result.push_back (descriptor.toJson());
        return result;
    });

    server.registerMethod ("plugin.load", [&plugins] (const json& params) -> json {
        const std::string trackId = readParam (params, "trackId", "");
        const std::string pluginId = readParam (params, "pluginId", "");
        // The position is optional and goes to the manager as it is; -1 stands for "not given", so
        // requireIndex must not be applied to it.
        const int index = readParam (params, "index", -1);
        requireText (trackId, "trackId");
        requireText (pluginId, "pluginId");

        const int at = plugins.loadPlugin (trackId, pluginId, index);
        // The reply is a bare index with no room for a "success" flag, so a negative result has to
        // become an error.
        if (at < 0)
            throw std::runtime_error ("Failed to load plugin: " + pluginId);
        return at;
    });

    server.registerMethod ("plugin.remove", onPlugin ([&plugins] (const PluginAddress& at) -> json {
        return success (plugins.removePlugin (at.trackId, at.pluginIndex));
    }));

    server.registerMethod ("plugin.list", [&plugins] (const json& params) -> json {
        const std::string trackId = readParam (params, "trackId", "");
        requireText (trackId, "trackId");

        // As in plugin.scan, a track without plug-ins answers [] and not null.
        json result = json::array();
        for (const auto& info : plugins.getPluginList (trackId))
            result.push_back (info.toJson());
        return result;
    });

    server.registerMethod ("plugin.getState", onPlugin ([&plugins] (const PluginAddress& at) -> json {
        // The manager's value is the whole reply, while plugin.getRawState wraps its value in a
        // "state" key. Clients cannot read the two in the same way.
        return plugins.getPluginState (at.trackId, at.pluginIndex);
    }));

    // "state" is not required: an empty text fails in the manager.
    server.registerMethod ("plugin.setState", [&plugins] (const json& params) -> json {
        const PluginAddress at (params);
        const std::string state = readParam (params, "state", "");
        at.check();
        return success (plugins.setPluginState (at.trackId, at.pluginIndex, state));
    });

    server.registerMethod ("plugin.setEnabled", [&plugins] (const json& params) -> json {
        const PluginAddress at (params);
        // A request that leaves out "enabled" switches the plug-in on.
        const bool enabled = readParam (params, "enabled", true);
        at.check();
        return success (plugins.setPluginEnabled (at.trackId, at.pluginIndex, enabled));
    });

    server.registerMethod ("plugin.setRawState", [&plugins] (const json& params) -> json {
        const PluginAddress at (params);
        const std::string state = readParam (params, "state", "");
        at.check();
        // Here an empty state is refused before the manager is called, in contrast to
        // plugin.setState. The address is tested first, so its errors take precedence.
        requireText (state, "state");
        return success (plugins.setRawVST3State (at.trackId, at.pluginIndex, state));
    });

    server.registerMethod ("plugin.getRawState", onPlugin ([&plugins] (const PluginAddress& at) -> json {
        return { { "state", plugins.getRawVST3State (at.trackId, at.pluginIndex) } };
    }));

    server.registerMethod ("plugin.debugState", onPlugin ([&plugins] (const PluginAddress& at) -> json {
        return { { "debug", plugins.debugPluginState (at.trackId, at.pluginIndex) } };
    }));

    server.registerMethod ("plugin.getNumPrograms", onPlugin ([&plugins] (const PluginAddress& at) -> json {
        return { { "numPrograms", plugins.getNumPrograms (at.trackId, at.pluginIndex) } };
    }));

    server.registerMethod ("plugin.getCurrentProgram", onPlugin ([&plugins] (const PluginAddress& at) -> json {
        return { { "currentProgram", plugins.getCurrentProgram (at.trackId, at.pluginIndex) } };
    }));

    server.registerMethod ("plugin.getProgramName",
                           onPluginIndex ("programIndex", [&plugins] (const PluginAddress& at, int program) -> json {
                               return { { "name", plugins.getProgramName (at.trackId, at.pluginIndex, program) } };
                           }));

    server.registerMethod ("plugin.setCurrentProgram",
                           onPluginIndex ("programIndex", [&plugins] (const PluginAddress& at, int program) -> json {
                               return success (plugins.setCurrentProgram (at.trackId, at.pluginIndex, program));
                           }));

    server.registerMethod ("plugin.loadFxpPreset", [&plugins] (const json& params) -> json {
        const PluginAddress at (params);
        const std::string data = readParam (params, "base64Data", "");
        at.check();
        // Only the presence of the text is tested; it is handed on still encoded.
        requireText (data, "base64Data");
        return success (plugins.loadFxpPreset (at.trackId, at.pluginIndex, data));
    });

    server.registerMethod ("plugin.loadToneGenerator", [&plugins] (const json& params) -> json {
        const std::string trackId = readParam (params, "trackId", "");
        // Both sound values are optional. A request with only trackId "t1" loads the generator at
        // 440.0 and 0.5, and the reply names those numbers.
        const double frequency = readParam (params, "frequency", 440.0);
        const double level = readParam (params, "level", 0.5);
        requireText (trackId, "trackId");

        if (! plugins.loadToneGenerator (trackId, frequency, level))
            throw std::runtime_error ("Failed to load ToneGenerator plugin");
        return { { "frequency", frequency }, { "level", level }, { "success", true }, { "trackId", trackId } };
    });

    server.registerMethod ("plugin.loadBuiltIn", [&plugins] (const json& params) -> json {
        const std::string trackId = readParam (params, "trackId", "");
        const std::string name = readParam (params, "builtInName", "");
        const int index = readParam (params, "index", -1);
        requireText (trackId, "trackId");
        requireText (name, "builtInName");

        const int at = plugins.loadBuiltInPlugin (trackId, name, index);
        // As with plugin.load, a negative index means failure and is thrown. On success the reply
        // is an object whose "index" is the position the manager returned, which need not be the
        // requested one: -1 goes in when none was given.
        if (at < 0)
            throw std::runtime_error ("Failed to load built-in plugin: " + name);
        return { { "builtInName", name }, { "index", at }, { "success", true }, { "trackId", trackId } };
    });

    server.registerMethod ("plugin.listParameters", onPlugin ([&plugins] (const PluginAddress& at) -> json {
        return plugins.listPluginParameters (at.trackId, at.pluginIndex);
    }));

    server.registerMethod ("plugin.setParameter", [&plugins] (const json& params) -> json {
        const PluginAddress at (params);
        const int paramIndex = readParam (params, "paramIndex", -1);
        // Unlike paramIndex, the value is not required: left out, it sets the parameter to 0.
        const float value = readParam (params, "value", 0.0f);
        at.check();
        requireIndex (paramIndex, "paramIndex");

        // A refused change is thrown, whereas plugin.setEnabled and plugin.setCurrentProgram
        // answer "success" false. Success in this reply is therefore always true.
        if (! plugins.setPluginParameter (at.trackId, at.pluginIndex, paramIndex, value))
            throw std::runtime_error ("Failed to set parameter");
        return success (true);
    });

    server.registerMethod ("plugin.getParameter",
                           onPluginIndex ("paramIndex", [&plugins] (const PluginAddress& at, int paramIndex) -> json {
                               return plugins.getPluginParameter (at.trackId, at.pluginIndex, paramIndex);
                           }));

    server.registerMethod ("plugin.hasEditor", onPlugin ([&plugins] (const PluginAddress& at) -> json {
        return { { "hasEditor", plugins.hasEditor (at.trackId, at.pluginIndex) } };
    }));

    server.registerMethod ("plugin.showEditor", onPlugin ([&plugins] (const PluginAddress& at) -> json {
        return success (plugins.showEditor (at.trackId, at.pluginIndex));
    }));

    server.registerMethod ("plugin.hideEditor", onPlugin ([&plugins] (const PluginAddress& at) -> json {
        // No result is tested, so the reply confirms that the call was made and not that an editor
        // was open.
        plugins.hideEditor (at.trackId, at.pluginIndex);
        return success (true);
    }));
}
