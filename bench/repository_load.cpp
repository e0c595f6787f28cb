// Reading a large driver description (generated here: hundreds of models with their channels,
// streams, detectors and units) into the model, by the readers alone and by the loader without
// and with schema validation, beside xmllint validating the same file against the description
// schema. Figures are CPU milliseconds per file (the child's for xmllint), three
// repetitions with their minimum and median. Floors: Xerces-C's bare SAX2 parse under the readers,
// and xmllint's well-formedness parse (with its process start) under xmllint's validation.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "AllocationCounter.h"
#include "DeviceInfo/src/DriverReader.h"
#include "DeviceInfo/src/RepoLoader.h"
#include "DeviceInfo/src/XercesCUser.h"

// Handed to posix_spawnp so that the child runs with this process's environment.
extern char** environ;

namespace {

// 100 device elements of 4 models each give 400 models. ReadDescription compares the number of
// devices it read with DEVICE_TYPES, so the generator must write exactly one device element per
// type.
constexpr unsigned DEVICE_TYPES = 100;
constexpr unsigned MODELS_PER_TYPE = 4;
constexpr unsigned STREAMINGS = 40;
constexpr unsigned DETECTORS = 12;

// The loader and xmllint are both given this path, so the two validations work from the same
// schema file.
std::string const SCHEMA = std::string(KOVRA_SOURCE_DIR) + "/DeviceInfo/schema/DriverDescription.xsd";

// The kind of property follows from i % 5 and the id from i itself: 7 gives 7 % 5 = 2, an integer
// range with the id p7. Five consecutive values of i therefore give one property of each kind,
// with five different ids.
std::string property(unsigned i)
{
    std::string const id = "p" + std::to_string(i);
    switch (i % 5) {
    case 0:
        return "<property id='" + id + "' xsi:type='PropertyIntType' value='" + std::to_string(i) + "'/>";
    case 1:
        return "<property id='" + id + "' xsi:type='PropertyStringType' value='text " + std::to_string(i) + "'/>";
    case 2:
        return "<property id='" + id + "' xsi:type='PropertyIntRangeType'><value><min>0</min><max>100</max>"
               "<default>50</default></value></property>";
    case 3:
        return "<property id='" + id + "' xsi:type='PropertyStringEnumType'><value name='Off'>off</value>"
               "<value default='true'>on</value><value>auto</value></property>";
    default:
        return "<property id='" + id + "' xsi:type='PropertyBoolType' default='true'/>";
    }
}

// Everything comes from constants and loop counters, so the text is the same in every run and the
// timings stay comparable. Definitions come first and the devices last; the devices refer to
// streams, detectors, sources and units by id, so an id changed in one place must be changed in
// the other.
std::string generateDescription()
{
    std::ostringstream out;
    out << "<?xml version='1.0' encoding='UTF-8'?>\n"
           "<repository xmlns='urn:kovra:driver-description' xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'"
           " type='at:pelto30' version='3'>\n<driver name='Large' version='1.2.3'/>\n";
    for (char const* codec : {"h264", "h265", "mjpeg"}) {
        out << "<videoCodec id='" << codec << "' name='" << codec << "'>";
        for (unsigned p = 0; p < 5; ++p)
            out << property(p);
        out << "</videoCodec>\n";
    }
    out << "<audioCodec id='g711' name='G.711'/><audioCodec id='aac' name='AAC'/>\n"
           "<audioSource id='mic'><audioCodecRef id='g711' default='true'/><audioCodecRef id='aac'/></audioSource>\n";
    for (unsigned s = 0; s < STREAMINGS; ++s) {
        out << "<videoStreaming id='s" << s << "'><videoCodecRef id='h264' default='true'/>"
            << "<videoCodecRef id='h265'/><videoCodecRef id='mjpeg'/>";
        // Even streams list frame rates and resolutions directly, odd ones put them under TV
        // standards, so the readers go through both forms equally often.
        if (s % 2 == 0) {
            out << "<fps>5</fps><fps>10</fps><fps default='true'>25</fps>";
            // Six sizes from 320x180 (r = 0) to 1920x1080 (r = 5); just the first is marked as
            // default.
            for (int r = 0; r < 6; ++r)
                out << "<resolution name='r" << r << "' width='" << 320 * (r + 1) << "' height='" << 180 * (r + 1)
                    << "'" << (r == 0 ? " default='true'" : "") << ">" << 320 * (r + 1) << "x" << 180 * (r + 1)
                    << "</resolution>";
        } else {
            for (char const* standard : {"PAL", "NTSC"})
                out << "<tvStandard name='" << standard << "'><fpsRange><min>1</min><max>25</max><default>25"
                    << "</default></fpsRange><resolution name='D1' width='720' height='576' default='true'>D1"
                    << "</resolution></tvStandard>";
        }
        out << property(s) << "</videoStreaming>\n";
    }
    out << "<videoSource id='camera'>" << property(1) << property(2) << "</videoSource>\n";
    for (unsigned d = 0; d < DETECTORS; ++d) {
        out << "<detector id='d" << d << "' name='Detector " << d << "'>"
            << "<property id='detectorsGroup' xsi:type='PropertyStringType' value='MotionDetector'/>"
            << property(d) << "<detectorEvent><event id='e' name='Event' xsi:type='DetectorTwoPhaseEventType'>"
            << property(0) << "</event></detectorEvent><visualElement id='zone'><polylines type='polygon'"
            << " maxCount='8'/></visualElement></detector>\n";
    }
    out << "<unit id='door' type='accessPoint' name='Door' image='door.png'><operation id='open' name='Open'/>"
           "<visualisationRef id='look'/></unit>\n"
           "<visualisation id='look' name='Look' type='image'><defaultVisualisation image='a.png'/>"
           "</visualisation>\n";
    for (unsigned t = 0; t < DEVICE_TYPES; ++t) {
        out << "<device>";
        // Index 3 is the last of the four models, so one model in four is marked obsolete. With
        // fewer than four models per type none would be.
        for (unsigned m = 0; m < MODELS_PER_TYPE; ++m)
            out << "<model" << (m == 3 ? " obsolete='true'" : "") << "><brand>Acme</brand><name>CAM-" << t << "-"
                << m << "</name><firmware>1.0</firmware><firmware>2.0</firmware><firmware>2.1</firmware></model>";
        for (unsigned v = 0; v < 2; ++v) {
            out << "<videoSourceRef id='camera'>";
            // The modulo keeps each reference within the defined streams: for t = 39 and v = 1 the
            // ids are 40, 41 and 42 modulo 40, that is s0, s1 and s2. Three consecutive numbers
            // cannot repeat within one source as long as STREAMINGS is at least 3.
            for (unsigned s = 0; s < 3; ++s)
                out << "<videoStreamingRef id='s" << (t + s + v) % STREAMINGS << "'" << (s == 0 ? " default='true'" : "")
                    << "/>";
            // Wraps in the same way over the detectors: t = 11 refers to d11, d0 and d1.
            for (unsigned d = 0; d < 3; ++d)
                out << "<detectorRef id='d" << (t + d) % DETECTORS << "' maxCount='2'/>";
            out << "</videoSourceRef>";
        }
        out << "<audioSourceRef id='mic'/><unitRef id='door' maxCount='4'><unitRef id='door' maxCount='1'/></unitRef>";
        // Five consecutive numbers give each device one property of every kind, whatever t is,
        // while the ids and values shift from device to device.
        for (unsigned p = 0; p < 5; ++p)
            out << property(t + p);
        out << "</device>\n";
    }
    out << "</repository>\n";
    return out.str();
}

// The static initialiser writes the file on the first call in the process and later calls just
// return its path. A file left by an earlier run is overwritten, so a change in the generator
// takes effect at the next start.
std::string const& descriptionFile()
{
    static std::string const path = [] {
        std::filesystem::path const dir = std::filesystem::path(KOVRA_BINARY_DIR) / "bench-data";
        std::filesystem::create_directories(dir);
        std::string const file = (dir / "large-description.xml").string();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before anyone gets its path.
        std::ofstream(file, std::ios::binary) << generateDescription();
        return file;
    }();
    return path;
}

// User plus system time of the calling thread alone, so work done on other threads would not show
// in the figures. Seconds and microseconds are added separately: 1 s and 250000 us give 1.25.
double threadCpuSeconds()
{
    rusage usage;
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Runs a command to its end with its output discarded; the result is the child's CPU seconds.
double childCpuSeconds(std::vector<std::string> const& arguments)
{
    // The pointers borrow the strings in arguments, which outlive the call. The list must hold at
    // least the program name, because argv[0] is what gets searched for in PATH, and it has to end
    // with a null pointer.
    std::vector<char*> argv;
    for (std::string const& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions take effect in the child only: its standard output and error go to /dev/null
    // while the benchmark's own report stays on the terminal.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // The result is an error number, not -1 with errno. A program that cannot be executed may
    // instead show up as a child that exits with 127, which the status check below turns into an
    // exception too.
    int const spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error("cannot run " + arguments[0]);
    int status = 0;
    rusage usage;
    // wait4 reaps this child and returns the usage of this child alone, whereas RUSAGE_CHILDREN
    // would add up all the children waited for so far.
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(arguments[0] + " failed on " + descriptionFile());
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Turns the CPU seconds summed over all iterations into milliseconds per file: 0.5 s over 20 files
// gives 25 ms. It is a counter of its own because the library's CPU time does not include child
// processes. The files count must not be zero; the callers raise it once per iteration.
void reportPerFile(benchmark::State& state, double cpuSeconds, std::uint64_t files)
{
    state.counters["cpu_ms_per_file"] = cpuSeconds * 1e3 / static_cast<double>(files);
    state.counters["MB"] = static_cast<double>(std::filesystem::file_size(descriptionFile())) / 1e6;
}

// Extra statistic for ComputeStatistics, which passes one value per repetition. The vector must
// not be empty, since the result of min_element is dereferenced.
double minimum(std::vector<double> const& v)
{
    return *std::min_element(v.begin(), v.end());
}


// The description readers over the file: one parser and root reader per file, as a load makes.
void ReadDescription(benchmark::State& state)
{
    // Built once, before the first timed pass, and kept until the process exits, so its cost stays
    // out of the figures and it outlives every parser made in the loop.
    static Zelm::GDRV::XercesCUser const xerces;
    std::string const& file = descriptionFile();
    std::uint64_t files = 0;
    std::uint64_t allocations = 0;
    double cpu = 0;
    std::size_t devices = 0;
    for (auto _ : state) {
        std::uint64_t const allocationsBefore = KovraBench::allocations();
        double const before = threadCpuSeconds();
        // Info, parser and reader are created after the readings start and destroyed at the end of
        // the iteration, after the readings have been taken. Building them is measured; tearing
        // them down is not.
        Zelm::GDRV::DriverInfo info;
        std::unique_ptr<xercesc::SAX2XMLReader> parser(xercesc::XMLReaderFactory::createXMLReader());
        parser->setFeature(xercesc::XMLUni::fgSAX2CoreNameSpaces, true);
        // This scanner checks well-formedness only and does no DTD or schema validation.
        // XercesParseOnly selects the same one, so the difference between the two benchmarks is
        // the work of the readers. The cast is needed because setProperty takes a non-const void
        // pointer.
        parser->setProperty(xercesc::XMLUni::fgXercesScannerName,
                            const_cast<XMLCh*>(xercesc::XMLUni::fgWFXMLScanner));
        // The reader is declared after the parser it is given and is therefore destroyed first. It
        // serves as both content and error handler, so it has to stay alive throughout the parse.
        Zelm::GDRV::DriverReader reader(parser.get(), info, nullptr);
        parser->setContentHandler(&reader);
        parser->setErrorHandler(&reader);
        parser->parse(file.c_str());
        devices = info.devices.size();
        cpu += threadCpuSeconds() - before;
        allocations += KovraBench::allocations() - allocationsBefore;
        ++files;
    }
    // Looks at the device count of the last iteration. Devices are the last elements in the file,
    // so a reader that stopped early would come up short of 100 and its timing would be reported
    // as an error.
    if (devices != DEVICE_TYPES)
        state.SkipWithError("the description was not read whole");
    reportPerFile(state, cpu, files);
    state.counters["allocations_per_file"] = static_cast<double>(allocations) / static_cast<double>(files);
}

// Xerces-C's SAX2 parse of the same file into a handler that does nothing: the floor under the
// readers.
void XercesParseOnly(benchmark::State& state)
{
    static Zelm::GDRV::XercesCUser const xerces;
    std::string const& file = descriptionFile();
    std::uint64_t files = 0;
    double cpu = 0;
    for (auto _ : state) {
        double const before = threadCpuSeconds();
        std::unique_ptr<xercesc::SAX2XMLReader> parser(xercesc::XMLReaderFactory::createXMLReader());
        parser->setFeature(xercesc::XMLUni::fgSAX2CoreNameSpaces, true);
        parser->setProperty(xercesc::XMLUni::fgXercesScannerName,
                            const_cast<XMLCh*>(xercesc::XMLUni::fgWFXMLScanner));
        // DefaultHandler's callbacks are empty, so what remains is the parser's own work plus the
        // calls into them.
        xercesc::DefaultHandler nothing;
        parser->setContentHandler(&nothing);
        parser->parse(file.c_str());
        cpu += threadCpuSeconds() - before;
        ++files;
    }
    reportPerFile(state, cpu, files);
}

// The loader as a driver runs it: parser set-up, the readers, the cross-reference validation, and
// with the schema its compilation and the validation of the file against it.
void Load(benchmark::State& state, bool schema)
{
    // One loader serves all the iterations and is configured before timing starts, while each load
    // fills a new DriverInfo.
    Zelm::GDRV::RepoLoader loader(nullptr);
    if (schema)
        loader.setValidateBySchema(Zelm::GDRV::DESCRIPTION_NAMESPACE, SCHEMA);
    std::string const& file = descriptionFile();
    std::uint64_t files = 0;
    std::uint64_t allocations = 0;
    double cpu = 0;
    bool failed = false;
    for (auto _ : state) {
        std::uint64_t const allocationsBefore = KovraBench::allocations();
        double const before = threadCpuSeconds();
        Zelm::GDRV::DriverInfo info;
        // A true result counts as failure here. The |= keeps a failure from any iteration, so a
        // later successful load cannot hide it.
        failed |= loader.load(file.c_str(), info);
        cpu += threadCpuSeconds() - before;
        allocations += KovraBench::allocations() - allocationsBefore;
        ++files;
    }
    if (failed)
        state.SkipWithError("the description did not load");
    reportPerFile(state, cpu, files);
    state.counters["allocations_per_file"] = static_cast<double>(allocations) / static_cast<double>(files);
}

// A function registered with BENCHMARK takes just the state, so thin wrappers like this one fix
// the schema flag.
void LoadDescription(benchmark::State& state)
{
    Load(state, false);
}

void LoadDescriptionWithSchema(benchmark::State& state)
{
    Load(state, true);
}

// With the schema the command is xmllint --noout --schema SCHEMA FILE, without it xmllint --noout
// FILE; --noout keeps the cost of printing the document out of the figure. Each iteration starts a
// new process, and a non-zero exit ends the benchmark with an exception.
void Xmllint(benchmark::State& state, bool schema)
{
    std::vector<std::string> arguments = {"xmllint", "--noout"};
    if (schema) {
        arguments.push_back("--schema");
        arguments.push_back(SCHEMA);
    }
    arguments.push_back(descriptionFile());
    std::uint64_t files = 0;
    double cpu = 0;
    for (auto _ : state) {
        cpu += childCpuSeconds(arguments);
        ++files;
    }
    reportPerFile(state, cpu, files);
}

void XmllintSchema(benchmark::State& state)
{
    Xmllint(state, true);
}

void XmllintParse(benchmark::State& state)
{
    Xmllint(state, false);
}

// xmllint's start and the compilation of the schema, on a description of one definition: what
// each of the runs above pays before it reads the large file.
void XmllintSchemaTinyFile(benchmark::State& state)
{
    static std::string const tiny = [] {
        std::string const file = (std::filesystem::path(KOVRA_BINARY_DIR) / "bench-data" / "tiny-description.xml").string();
        // Called for its side effect: it creates the bench-data directory, which opening an
        // ofstream would not do.
        descriptionFile();
        std::ofstream(file) << "<repository xmlns='urn:kovra:driver-description' type='at:pelto30' version='3'>"
                               "<driver name='Tiny' version='1.0'/></repository>";
        return file;
    }();
    std::uint64_t files = 0;
    double cpu = 0;
    for (auto _ : state) {
        cpu += childCpuSeconds({"xmllint", "--noout", "--schema", SCHEMA, tiny});
        ++files;
    }
    // Set directly and not through reportPerFile, which would add the size of the large file as
    // MB.
    state.counters["cpu_ms_per_file"] = cpu * 1e3 / static_cast<double>(files);
}

} // namespace

// Three repetitions, of which only the aggregates are printed: the library's own, such as the
// median, and the added minimum, the value least disturbed by other load on the machine.
BENCHMARK(XercesParseOnly)->Repetitions(3)->ComputeStatistics("min", minimum)->ReportAggregatesOnly(true);
BENCHMARK(ReadDescription)->Repetitions(3)->ComputeStatistics("min", minimum)->ReportAggregatesOnly(true);
BENCHMARK(LoadDescription)->Repetitions(3)->ComputeStatistics("min", minimum)->ReportAggregatesOnly(true);
BENCHMARK(LoadDescriptionWithSchema)->Repetitions(3)->ComputeStatistics("min", minimum)->ReportAggregatesOnly(true);
BENCHMARK(XmllintSchema)->Repetitions(3)->ComputeStatistics("min", minimum)->ReportAggregatesOnly(true);
BENCHMARK(XmllintParse)->Repetitions(3)->ComputeStatistics("min", minimum)->ReportAggregatesOnly(true);
BENCHMARK(XmllintSchemaTinyFile)->Repetitions(3)->ComputeStatistics("min", minimum)->ReportAggregatesOnly(true);
