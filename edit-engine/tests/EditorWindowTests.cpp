/*
 * Checks the order in which a hosted plug-in's editor window and its processor go away when the
 * plug-in leaves the Edit. Both tests put the gain plug-in on a track, open its editor in a
 * desktop window and then take the plug-in out. In one, a removal listener closes the window; in
 * the other, the window stays open and must end up empty.
 */
#include "XvfbServer.h"

#include "HostedPluginSupport.h"

using namespace engine;

// The X server comes first: it must outlive JUCE's GUI (a lost X connection
// can end the process).
struct EditorWindowTestBase
{
    XvfbServer xvfb;
};

// Bases are constructed left to right and destroyed in reverse, so the server base must stay first
// in this list.
struct EditorWindowTest : public EditorWindowTestBase, public HostedPluginFixture
{
    std::unique_ptr<juce::DocumentWindow> openEditor (ExternalPlugin& p)
    {
        auto* editor = p.getAudioPluginInstance()->createEditorIfNeeded();
        EXPECT_NE (editor, nullptr);
        auto window = std::make_unique<juce::DocumentWindow> (p.getName(), juce::Colours::darkgrey,
                                                              juce::DocumentWindow::minimiseButton
                                                                  | juce::DocumentWindow::closeButton);
        // The window now owns the editor and fits its size to it; deleting the window deletes the
        // editor too.
        window->setContentOwned (editor, true);
        window->setVisible (true);
        pump (50);
        return window;
    }
};

TEST_F (EditorWindowTest, RemovalListenerClosesTheWindowBeforeTheProcessorGoes)
{
    ASSERT_TRUE (xvfb.isRunning()) << "Xvfb could not be started";
    ASSERT_NE (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay(), nullptr);

    auto track = addTrack ("t");
    auto gain = hosted ("Engine Test Gain");
    track->getPluginList().insertPlugin (gain, 0, nullptr);

    auto window = openEditor (*gain);
    ASSERT_NE (window->getContentComponent(), nullptr);
    EXPECT_EQ (window->getContentComponent()->getWidth(), 300);
    EXPECT_EQ (window->getContentComponent()->getHeight(), 200);
    EXPECT_TRUE (window->isOnDesktop());

    // Holds a reference to the test's own unique_ptr, so the reset in the callback also empties
    // the `window` that the test checks afterwards.
    struct Closer : Plugin::RemovedFromEditListener
    {
        std::unique_ptr<juce::DocumentWindow>& window;
        bool processorWasThere = false, editorWasThere = false;
        explicit Closer (std::unique_ptr<juce::DocumentWindow>& w) : window (w) {}

        void pluginRemovedFromEdit (Plugin& p) override
        {
            // Both flags are taken before the reset, because closing the window destroys the
            // editor and getActiveEditor would then return null.
            auto* instance = dynamic_cast<ExternalPlugin&> (p).getAudioPluginInstance();
            processorWasThere = instance != nullptr;
            editorWasThere = instance != nullptr && instance->getActiveEditor() != nullptr;
            window.reset();
        }
    } closer (window);

    gain->addRemovedFromEditListener (&closer);
    gain->removeFromParent();
    // The listener is a local that is destroyed before `gain`, so it has to be unregistered here.
    gain->removeRemovedFromEditListener (&closer);

    EXPECT_TRUE (closer.processorWasThere);
    EXPECT_TRUE (closer.editorWasThere);
    EXPECT_EQ (window, nullptr);
    EXPECT_EQ (gain->getAudioPluginInstance(), nullptr);
    pump (50);
}

TEST_F (EditorWindowTest, AnEditorStillOpenGoesBeforeItsProcessor)
{
    ASSERT_TRUE (xvfb.isRunning()) << "Xvfb could not be started";

    auto track = addTrack ("t");
    auto gain = hosted ("Engine Test Gain");
    track->getPluginList().insertPlugin (gain, 0, nullptr);
    auto window = openEditor (*gain);

    // Nobody listens: the plug-in deletes the editor itself, the window is
    // left empty but valid.
    edit->deleteTrack (track.get());
    EXPECT_EQ (gain->getAudioPluginInstance(), nullptr);
    // JUCE's window refers to its content through a safe pointer, so an editor deleted elsewhere
    // reads as null here instead of dangling.
    EXPECT_EQ (window->getContentComponent(), nullptr);
    window.reset();
    pump (50);
}
