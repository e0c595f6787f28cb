/*
 * Builds the inputs the device tests share: a driver description read from XML and validated
 * against a schema, and JSON text turned into a document. Both functions report trouble through
 * non-fatal expectations, so the caller's test goes on with whatever value came back.
 */
#include "DeviceTestSupport.h"

#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "DeviceInfo/src/RepoLoader.h"
#include "support/RecordingLogger.h"

namespace DeviceTest {

Zelm::GDRV::DriverInfo const& cameraDescription()
{
    // The lambda runs on the first call only; later calls get the same object, so a failed load is
    // reported once.
    static std::unique_ptr<Zelm::GDRV::DriverInfo> const loaded = [] {
        auto info = std::make_unique<Zelm::GDRV::DriverInfo>();
        KovraTest::RecordingLogger logger;
        Zelm::GDRV::RepoLoader loader(&logger);
        loader.setValidateBySchema(Zelm::GDRV::DESCRIPTION_NAMESPACE,
            std::string(KOVRA_SOURCE_DIR) + "/DeviceInfo/schema/DriverDescription.xsd");
        // load answers true on failure.
        bool const failed = loader.load((std::string(KOVRA_SOURCE_DIR) + "/tests/device/data/camera.xml").c_str(), *info);
        EXPECT_FALSE(failed) << (logger.texts().empty() ? std::string() : logger.texts().front());
        return info;
    }();
    return *loaded;
}

Json::Value parseJson(std::string const& text)
{
    Json::Value document;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(builder, in, &document, &errors)) << errors << "\n" << text;
    return document;
}

} // namespace DeviceTest
