// The test plug-ins the engine layer's tests host.
// Gain (effect): "Gain" linear in dB from -60 to +12 (default 0, so the
// normalised value 0.75 is exactly -6 dB) and "Bypass"; three programs that set
// Gain; its state is its parameters as plain UTF-8 XML text.
// Sine (instrument, NUV_TEST_PLUGIN_IS_SYNTH): a sine at 0.5 per held note.

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>

namespace
{

// The range is linear, so a normalised value is (dB + 60) / 72: 0 dB is 60/72, about 0.833, and
// -12 dB is 48/72, about 0.667.
constexpr float minDb = -60.0f, maxDb = 12.0f;

struct Program
{
    const char* name;
    float gainDb;
};

constexpr Program programs[] = { { "Unity", 0.0f }, { "Minus 6", -6.0f }, { "Minus 12", -12.0f } };

class TestEditor : public juce::AudioProcessorEditor
{
public:
    explicit TestEditor (juce::AudioProcessor& p) : juce::AudioProcessorEditor (p) { setSize (300, 200); }

    void paint (juce::Graphics& g) override
    {
        g.fillAll (juce::Colours::darkslategrey);
        g.setColour (juce::Colours::white);
        g.drawText (processor.getName(), getLocalBounds(), juce::Justification::centred);
    }
};

// Serves as both plug-ins: isSynth, fixed at compile time, decides whether there is an input bus,
// whether MIDI is accepted and whether processBlock() renders voices before the gain. The
// parameters, programs and state are the same in both.
class TestProcessor : public juce::AudioProcessor
{
public:
    TestProcessor() : juce::AudioProcessor (makeBuses())
    {
        gain = new juce::AudioParameterFloat (juce::ParameterID { "gain", 1 }, "Gain",
                                              juce::NormalisableRange<float> (minDb, maxDb), 0.0f,
                                              juce::AudioParameterFloatAttributes().withLabel ("dB"));
        bypass = new juce::AudioParameterBool (juce::ParameterID { "bypass", 1 }, "Bypass", false);
        // addParameter() hands ownership to the base class, so the two raw pointers stay valid as
        // long as the processor and must not be deleted here.
        addParameter (gain);
        addParameter (bypass);
    }

    const juce::String getName() const override { return JucePlugin_Name; }
    bool acceptsMidi() const override { return isSynth; }
    bool producesMidi() const override { return false; }
    double getTailLengthSeconds() const override { return 0.0; }

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override
    {
        if (layouts.getMainOutputChannelSet() != juce::AudioChannelSet::stereo())
            return false;
        // The instrument has no input bus, so only its output is checked; the effect needs stereo
        // on both sides.
        return isSynth || layouts.getMainInputChannelSet() == juce::AudioChannelSet::stereo();
    }

    void prepareToPlay (double rate, int) override
    {
        // renderVoices() divides by this rate, so a zero or negative one is replaced.
        sampleRate = rate > 0 ? rate : 44100.0;
        resetVoices();
    }

    void releaseResources() override {}
    void reset() override { resetVoices(); }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        if constexpr (isSynth)
            renderSine (buffer, midi);

        // The instrument's sine is already in the buffer at this point, so there Bypass skips the
        // gain but not the notes, and their phases keep advancing.
        if (bypass->get())
            return;

        // decibelsToGain() returns 0 at or below its second argument. Passing -61 keeps the bottom
        // of the range audible: -60 dB gives a factor of 0.001, not silence.
        buffer.applyGain (juce::Decibels::decibelsToGain (gain->get(), minDb - 1.0f));
    }

    // Our own "Bypass" stands in for the one a wrapper would add.
    juce::AudioProcessorParameter* getBypassParameter() const override { return bypass; }

    bool hasEditor() const override { return true; }
    juce::AudioProcessorEditor* createEditor() override { return new TestEditor (*this); }

    int getNumPrograms() override { return static_cast<int> (std::size (programs)); }
    int getCurrentProgram() override { return currentProgram; }

    void setCurrentProgram (int index) override
    {
        if (index < 0 || index >= getNumPrograms())
            return;
        currentProgram = index;
        // The host is notified in normalised units, hence the conversion: program 1 is -6 dB,
        // which becomes (-6 + 60) / 72 = 0.75.
        gain->setValueNotifyingHost (gain->convertTo0to1 (programs[index].gainDb));
    }

    const juce::String getProgramName (int index) override
    {
        return juce::isPositiveAndBelow (index, getNumPrograms()) ? programs[index].name : "";
    }

    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& dest) override
    {
        juce::XmlElement xml ("EngineTestState");
        xml.setAttribute ("gain", static_cast<double> (gain->get()));
        xml.setAttribute ("bypass", bypass->get() ? 1 : 0);
        xml.setAttribute ("program", currentProgram);
        // The byte count leaves out the terminating zero, so the block holds just the text;
        // setStateInformation() therefore has to pass the size when it decodes.
        const auto text = xml.toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
        dest.replaceAll (text.toRawUTF8(), text.getNumBytesAsUTF8());
    }

    void setStateInformation (const void* data, int size) override
    {
        const auto text = juce::String::fromUTF8 (static_cast<const char*> (data), size);
        const auto xml = juce::parseXML (text);
        // Text that doesn't parse or has another root tag leaves the parameters and the program as
        // they were. A missing attribute likewise falls back to the current value.
        if (xml == nullptr || ! xml->hasTagName ("EngineTestState"))
            return;

        *gain = static_cast<float> (xml->getDoubleAttribute ("gain", gain->get()));
        *bypass = xml->getIntAttribute ("bypass", bypass->get() ? 1 : 0) != 0;
        // Only the index is restored, without setCurrentProgram(), which would overwrite the gain
        // just read: a state with program 1 and gain -3 comes back as -3 dB, not -6. An index of 7
        // is clamped to 2.
        currentProgram = juce::jlimit (0, getNumPrograms() - 1, xml->getIntAttribute ("program", currentProgram));
    }

private:
    static constexpr bool isSynth = NUV_TEST_PLUGIN_IS_SYNTH != 0;

    // Static because its result is an argument to the base class constructor, which runs before
    // the members of this class exist.
    static BusesProperties makeBuses()
    {
        BusesProperties buses;
        if constexpr (! isSynth)
            buses = buses.withInput ("Input", juce::AudioChannelSet::stereo(), true);
        return buses.withOutput ("Output", juce::AudioChannelSet::stereo(), true);
    }

    void resetVoices()
    {
        for (auto& v : voices)
            v = {};
    }

    // Splits the block at each MIDI event so that notes start and stop on their exact sample. With
    // 512 samples and a note-on at 100, samples 0 to 99 are rendered without the note and 100 to
    // 511 with it.
    void renderSine (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
    {
        // Voices are added into the buffer, so whatever it held before must go first.
        buffer.clear();
        int position = 0;

        for (const auto metadata : midi)
        {
            renderVoices (buffer, position, metadata.samplePosition);
            // The position never moves backwards, so no stretch of the block is rendered twice.
            position = juce::jmax (position, metadata.samplePosition);
            const auto message = metadata.getMessage();

            // JUCE reports a note-on with velocity 0 as a note-off, so it takes the branch below.
            // Other velocities don't affect the level, and striking a held note again restarts its
            // phase at 0.
            if (message.isNoteOn())
                voices[message.getNoteNumber()] = { true, 0.0 };
            else if (message.isNoteOff() || message.isAllNotesOff() || message.isAllSoundOff())
                for (int n = 0; n < 128; ++n)
                    if (message.isAllNotesOff() || message.isAllSoundOff() || n == message.getNoteNumber())
                        voices[n].active = false;
        }

        // Renders what follows the last event, or the whole block when there was none.
        renderVoices (buffer, position, buffer.getNumSamples());
    }

    // Adds the active voices to samples start up to but not including end; an empty range changes
    // nothing.
    void renderVoices (juce::AudioBuffer<float>& buffer, int start, int end)
    {
        for (int note = 0; note < 128; ++note)
        {
            auto& v = voices[note];
            if (! v.active)
                continue;

            // Phase step per sample in radians: note 69 is 440 Hz, so at 44100 Hz it is 2π * 440 /
            // 44100, about 0.0627.
            const double increment = juce::MathConstants<double>::twoPi
                                     * juce::MidiMessage::getMidiNoteInHertz (note) / sampleRate;
            for (int i = start; i < end; ++i)
            {
                // Each note peaks at 0.5 and the sum isn't limited, so three held notes can reach
                // 1.5.
                const float s = 0.5f * static_cast<float> (std::sin (v.phase));
                for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                    buffer.addSample (ch, i, s);
                // The phase lives in the voice, so the wave runs on unbroken across event splits
                // and blocks. Wrapping it at 2π keeps it small and precise during long notes.
                v.phase = std::fmod (v.phase + increment, juce::MathConstants<double>::twoPi);
            }
        }
    }

    struct Voice
    {
        bool active = false;
        double phase = 0.0;
    };

    juce::AudioParameterFloat* gain = nullptr;
    juce::AudioParameterBool* bypass = nullptr;
    int currentProgram = 0;
    double sampleRate = 44100.0;
    // Indexed by MIDI note number, 0 to 127, so a note has one voice and nothing needs to be
    // allocated while rendering.
    Voice voices[128];
};

} // namespace

// The entry point JUCE's plug-in wrappers call for a new instance; the caller owns the result.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new TestProcessor();
}
