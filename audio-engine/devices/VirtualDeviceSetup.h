#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

// Start-up's virtual-device path, shared by the server and the tests that
// need the device as the server opens it: adds the "Dummy" device type to
// the device manager and scans it, lists every device type, selects "Dummy"
// and opens "Dummy Audio Device" at 44100 Hz with 512-sample blocks and
// output channels 1 to 4, both as the user's choice. Logs each step as the
// server's own lines. Returns the set-up's error text, empty on success.
// Message thread only.
juce::String setUpVirtualDevice (juce::AudioDeviceManager& deviceManager);

// The name, sample rate and block size of a device, one log line each.
void logDeviceSettings (juce::AudioIODevice& device);
