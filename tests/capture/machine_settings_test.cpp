// Machine-wide settings: defaults, clamping, round trip, changes made by
// another object on the same file and by another process, unreadable files.
//
// The whole test program runs with HOME pointing at a temporary folder, so
// that the process-wide settings object never touches the real user's file. A
// child run of this same program (see MachineSettingsChild) shares that folder
// through VELVANE_CAPTURE_TEST_HOME.
#include "capture/MachineSettings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#if !defined(_WIN32)

namespace
{

const char* const kSharedHomeVariable = "VELVANE_CAPTURE_TEST_HOME";
const char* const kChildVariable = "VELVANE_CAPTURE_SETTINGS_CHILD";

// Set up before main runs, so before anything can ask for the settings.
struct TestHome
{
    TestHome()
    {
        if (const char* shared = std::getenv(kSharedHomeVariable))
        {
            path = shared;
        }
        else
        {
            std::random_device seed;
            path = (std::filesystem::temp_directory_path()
                    / ("velvane-capture-home-" + std::to_string(seed()) + std::to_string(seed())))
                       .string();
            std::filesystem::create_directories(path);
            setenv(kSharedHomeVariable, path.c_str(), 1);
            owner = true;
        }
        setenv("HOME", path.c_str(), 1);
    }
    ~TestHome()
    {
        std::error_code ec;
        if (owner)
            std::filesystem::remove_all(path, ec);
    }
    std::string path;
    bool owner = false;
};

TestHome testHome;

// A folder of its own for each test, inside the test home.
class SettingsFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = juce::File(juce::String(testHome.path)).getNonexistentChildFile("settings", "", false);
        ASSERT_TRUE(folder.createDirectory().wasOk());
        file = folder.getChildFile("NAM.settings");
        savedFlag = MachineSettings::calibrateInputFlag.load();
        savedLevel = MachineSettings::interfaceDbuLevel.load();
    }
    void TearDown() override
    {
        folder.deleteRecursively();
        MachineSettings::calibrateInputFlag.store(savedFlag);
        MachineSettings::interfaceDbuLevel.store(savedLevel);
    }

    // The file as the framework writes it, with the given values.
    void writeFile(const juce::String& calibrate, const juce::String& dbu, const juce::String& folderPath)
    {
        const juce::String xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                                 "  <VALUE name=\"calibrateInput\" val=\"" + calibrate + "\"/>\n"
                                 "  <VALUE name=\"interfaceDbu\" val=\"" + dbu + "\"/>\n"
                                 "  <VALUE name=\"lastFolder\" val=\"" + folderPath + "\"/>\n"
                                 "</PROPERTIES>\n";
        ASSERT_TRUE(file.replaceWithText(xml));
    }

    juce::StringPairArray keysOnDisk()
    {
        juce::StringPairArray keys;
        if (auto xml = juce::parseXML(file))
            for (auto* e : xml->getChildWithTagNameIterator("VALUE"))
                keys.set(e->getStringAttribute("name"), e->getStringAttribute("val"));
        return keys;
    }

    juce::File folder, file;
    bool savedFlag = false;
    float savedLevel = 12.0f;
};

} // namespace

TEST(MachineSettingsFile, LivesInTheUserApplicationDataFolder)
{
    const auto expected = juce::File(juce::String(testHome.path))
                              .getChildFile(".config")
                              .getChildFile("Oskendrale Audio")
                              .getChildFile("NAM.settings");
    EXPECT_EQ(MachineSettings::defaultSettingsFile(), expected);
    const auto options = MachineSettings::fileOptions();
    EXPECT_EQ(options.applicationName, "NAM");
    EXPECT_EQ(options.filenameSuffix, ".settings");
    EXPECT_EQ(options.folderName, "Oskendrale Audio");
    EXPECT_EQ(options.osxLibrarySubFolder, "Application Support");
    EXPECT_FALSE(options.ignoreCaseOfKeyNames);
    EXPECT_EQ(options.millisecondsBeforeSaving, 0);
    EXPECT_EQ(options.storageFormat, juce::PropertiesFile::storeAsXML);
}

TEST_F(SettingsFiles, DefaultsWithoutAFileAndTheFirstChangeWritesAllKeys)
{
    const auto documents = juce::File(juce::String(testHome.path)).getChildFile("Documents");
    ASSERT_TRUE(documents.createDirectory().wasOk());

    MachineSettings::calibrateInputFlag.store(true);
    MachineSettings::interfaceDbuLevel.store(0.0f);
    MachineSettings settings(file);
    EXPECT_FALSE(settings.getCalibrateInput());
    EXPECT_EQ(settings.getInterfaceDbu(), 12.0);
    EXPECT_EQ(settings.getLastFolder(), "");
    EXPECT_EQ(settings.getCaptureFolder(), documents);
    EXPECT_FALSE(MachineSettings::calibrateInputFlag.load()); // the atomics follow the first read
    EXPECT_EQ(MachineSettings::interfaceDbuLevel.load(), 12.0f);
    EXPECT_FALSE(file.exists()); // reading writes nothing

    settings.setCalibrateInput(true);
    const auto keys = keysOnDisk();
    EXPECT_EQ(keys.size(), 3);
    EXPECT_EQ(keys["calibrateInput"], "1");
    EXPECT_EQ(keys["interfaceDbu"].getDoubleValue(), 12.0);
    EXPECT_TRUE(keys.containsKey("lastFolder"));
    EXPECT_TRUE(MachineSettings::calibrateInputFlag.load());
}

TEST_F(SettingsFiles, InterfaceLevelIsClampedWhenReadAndWhenSet)
{
    struct Case
    {
        const char* stored;
        double read;
    };
    const Case cases[] = {{"45", 30.0}, {"-20", -10.0}, {"30", 30.0}, {"-10", -10.0}, {"4.5", 4.5}};
    for (const auto& c : cases)
    {
        writeFile("0", c.stored, "");
        MachineSettings settings(file);
        EXPECT_EQ(settings.getInterfaceDbu(), c.read) << c.stored;
        EXPECT_EQ(MachineSettings::interfaceDbuLevel.load(), static_cast<float>(c.read));
    }

    MachineSettings settings(file);
    settings.setInterfaceDbu(31.5);
    EXPECT_EQ(settings.getInterfaceDbu(), 30.0);
    EXPECT_EQ(keysOnDisk()["interfaceDbu"].getDoubleValue(), 30.0);
    settings.setInterfaceDbu(-11.0);
    EXPECT_EQ(settings.getInterfaceDbu(), -10.0);
    settings.setInterfaceDbu(std::numeric_limits<double>::quiet_NaN()); // ignored
    EXPECT_EQ(settings.getInterfaceDbu(), -10.0);
    EXPECT_EQ(MachineSettings::interfaceDbuLevel.load(), -10.0f);
}

TEST_F(SettingsFiles, RoundTripAndTheCaptureFolderFallback)
{
    const auto captures = folder.getChildFile("captures");
    ASSERT_TRUE(captures.createDirectory().wasOk());
    {
        MachineSettings writer(file);
        writer.setCalibrateInput(true);
        writer.setInterfaceDbu(18.25);
        writer.setLastFolder(captures.getFullPathName());
    }
    MachineSettings reader(file);
    EXPECT_TRUE(reader.getCalibrateInput());
    EXPECT_EQ(reader.getInterfaceDbu(), 18.25);
    EXPECT_EQ(reader.getCaptureFolder(), captures);

    // A folder that no longer exists is ignored but kept.
    ASSERT_TRUE(captures.deleteRecursively());
    EXPECT_NE(reader.getCaptureFolder(), captures);
    EXPECT_EQ(reader.getLastFolder(), captures.getFullPathName());
    EXPECT_EQ(keysOnDisk()["lastFolder"], captures.getFullPathName());
}

TEST_F(SettingsFiles, ChangesByAnotherWriterAreReloadedAndNotClobbered)
{
    MachineSettings mine(file);
    MachineSettings theirs(file); // stands for another process: its own file object
    mine.setInterfaceDbu(6.0);
    EXPECT_FALSE(theirs.getCalibrateInput());

    theirs.setCalibrateInput(true); // they read our 6 dBu first and keep it
    EXPECT_EQ(theirs.getInterfaceDbu(), 6.0);

    // Our own save is remembered: reloading finds nothing new, so the atomics
    // keep what we put there.
    MachineSettings::calibrateInputFlag.store(false);
    theirs.reloadIfChanged();
    EXPECT_FALSE(MachineSettings::calibrateInputFlag.load());

    mine.reloadIfChanged();
    EXPECT_TRUE(mine.getCalibrateInput());
    EXPECT_TRUE(MachineSettings::calibrateInputFlag.load());

    // They change a value again; we save another one without a reload in
    // between: our save picks their change up first instead of writing back
    // our stale copy.
    theirs.setCalibrateInput(false);
    mine.setLastFolder("/somewhere");
    EXPECT_FALSE(mine.getCalibrateInput());
    const auto keys = keysOnDisk();
    EXPECT_EQ(keys["calibrateInput"], "0");
    EXPECT_EQ(keys["interfaceDbu"].getDoubleValue(), 6.0);
    EXPECT_EQ(keys["lastFolder"], "/somewhere");
}

TEST_F(SettingsFiles, AFileThatDoesNotParseLosesNothing)
{
    writeFile("1", "3", "/kept");
    MachineSettings settings(file);
    ASSERT_TRUE(settings.getCalibrateInput());

    // Another program caught half-way through writing the file.
    ASSERT_TRUE(file.replaceWithText("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n  <VALUE name=\"calib"));
    settings.reloadIfChanged();
    EXPECT_TRUE(settings.getCalibrateInput());
    EXPECT_EQ(settings.getInterfaceDbu(), 3.0);
    EXPECT_EQ(settings.getLastFolder(), "/kept");
    EXPECT_TRUE(MachineSettings::calibrateInputFlag.load());

    // Once the file is whole again it is read, even though it was already
    // seen changed while it was broken.
    writeFile("0", "3", "/kept");
    settings.reloadIfChanged();
    EXPECT_FALSE(settings.getCalibrateInput());
    EXPECT_FALSE(MachineSettings::calibrateInputFlag.load());

    // A file that lacks a key reads that key as its default.
    ASSERT_TRUE(file.replaceWithText("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                                     "  <VALUE name=\"calibrateInput\" val=\"1\"/>\n</PROPERTIES>\n"));
    settings.reloadIfChanged();
    EXPECT_TRUE(settings.getCalibrateInput());
    EXPECT_EQ(settings.getInterfaceDbu(), 12.0);
    EXPECT_EQ(settings.getLastFolder(), "");
}

// Run by ProcessWideObject.AnotherProcessChangeIsPickedUp in a child process.
TEST(MachineSettingsChild, WritesCalibrationOn)
{
    if (std::getenv(kChildVariable) == nullptr)
        GTEST_SKIP() << "runs only as the child of another test";
    auto& settings = MachineSettings::getInstance();
    settings.setCalibrateInput(true);
    settings.setInterfaceDbu(3.5);
}

TEST(ProcessWideObject, AnotherProcessChangeIsPickedUp)
{
    auto& settings = MachineSettings::getInstance();
    settings.setCalibrateInput(false);
    settings.setInterfaceDbu(12.0);
    ASSERT_TRUE(MachineSettings::defaultSettingsFile().existsAsFile());
    EXPECT_FALSE(MachineSettings::calibrateInputFlag.load());

    setenv(kChildVariable, "1", 1);
    juce::ChildProcess child;
    const auto self = juce::File::getSpecialLocation(juce::File::currentExecutableFile).getFullPathName();
    ASSERT_TRUE(child.start(juce::StringArray{self, "--gtest_filter=MachineSettingsChild.WritesCalibrationOn"}));
    const auto output = child.readAllProcessOutput();
    unsetenv(kChildVariable);
    ASSERT_EQ(child.getExitCode(), 0u) << output;
    ASSERT_TRUE(output.contains("[  PASSED  ] 1 test")) << output;

    // What the processor's timer does about once a second.
    settings.reloadIfChanged();
    EXPECT_TRUE(settings.getCalibrateInput());
    EXPECT_TRUE(MachineSettings::calibrateInputFlag.load());
    EXPECT_EQ(MachineSettings::interfaceDbuLevel.load(), 3.5f);

    settings.setCalibrateInput(false);
    EXPECT_FALSE(MachineSettings::calibrateInputFlag.load());
}

#endif
