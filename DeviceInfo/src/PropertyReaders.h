// Readers of the `property` element: a typed value named by an id, with its default, its range,
// its list of allowed values or a geometry constraint. PropertyTypeReader reads the start tag and
// installs what reads the content; PropertyContainerTypeReader reads definitions that consist of
// properties only.
#pragma once

#include <memory>

#include <boost/any.hpp>

#include "DeviceInfo/src/DriverInfo.h"
#include "DeviceInfo/src/ReaderFramework.h"

namespace Zelm {
namespace GDRV {

// The `min`, `max` and `default` children of a range, each exactly once, in any order; at the
// enclosing element's end tag the range must be in order.
template <class Range>
class RangeTypeReader : public DataReader<Range> {
public:
    typedef decltype(Range::min) Value;

    RangeTypeReader(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent)
        : DataReader<Range>(parser, parent), skipper(parser, this)
    {
    }

    void start(Range* target)
    {
        members = 0;
        current = 0;
        DataReader<Range>::start(target);
    }

    void startElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname,
                      const xercesc::Attributes& attributes) override;
    void endElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname) override;
    void characters(const XMLCh* const chars, const XMLSize_t length) override;
    void setDocumentLocator(const xercesc::Locator* const documentLocator) override
    {
        DataReader<Range>::setDocumentLocator(documentLocator);
        skipper.setDocumentLocator(documentLocator);
    }

private:
    Value* member(unsigned bit) const;

    Skipper skipper;
    TextBuffer text;
    unsigned members = 0; // 1 min, 2 max, 4 default
    unsigned current = 0; // the member being read
};

typedef RangeTypeReader<IntRange> IntRangeTypeReader;
typedef RangeTypeReader<DoubleRange> DoubleRangeTypeReader;

// Reads the start tag of a `property` into the map entry it is given and installs the handler of
// the element's content; control returns to the enclosing reader (its parent) at the end tag.
class PropertyTypeReader : public DataReader<void> {
public:
    PropertyTypeReader(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent);
    ~PropertyTypeReader() override;

    // Called from the enclosing reader's start handler, after it has read `id` and found or
    // created the entry.
    void operator()(boost::any* value, const xercesc::Attributes& attributes);

    void startElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname,
                      const xercesc::Attributes& attributes) override;
    void endElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname) override;
    void setDocumentLocator(const xercesc::Locator* const documentLocator) override;

private:
    template <class Reader, class Target>
    void installOwned(Target* target);

    Skipper skipper;
    // The sub-reader (or Skipper) of the last property that needed one.
    std::unique_ptr<xercesc::DefaultHandler> owned;
};

// Base of the readers of definitions with `property` children: the Skipper of unknown children
// and the property reader, which take the document locator with the reader.
template <class T>
class PropertyHolderReader : public DataReader<T> {
public:
    PropertyHolderReader(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent)
        : DataReader<T>(parser, parent), skipper(parser, this), propertyReader(parser, this)
    {
    }

    void setDocumentLocator(const xercesc::Locator* const documentLocator) override
    {
        DataReader<T>::setDocumentLocator(documentLocator);
        skipper.setDocumentLocator(documentLocator);
        propertyReader.setDocumentLocator(documentLocator);
    }

protected:
    Skipper skipper;
    PropertyTypeReader propertyReader;
};

// Reads the `property` children of the enclosing reader's element into a map where a property
// of that id replaces an earlier one.
void readProperty(PropertyTypeReader& reader, PropertyMap& properties, const xercesc::Attributes& attributes,
                  const xercesc::Locator* locator);

// Definitions that hold properties only. A property id may occur once per entry; every child
// other than `property` is skipped.
class PropertyContainerTypeReader : public PropertyHolderReader<PropertyMap> {
public:
    PropertyContainerTypeReader(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent);

    void startElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname,
                      const xercesc::Attributes& attributes) override;
    void endElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname) override;
};

// The figure elements `rectangles`, `polylines` and `mask`, shared by geometry properties and
// visual elements: the call reads the element's attributes into the target. A figure has no
// content, so the enclosing reader stays installed and sees its end tag.
class RectanglesReader : public DataReader<Rectangles> {
public:
    using DataReader<Rectangles>::DataReader;
    void operator()(Rectangles* target, const xercesc::Attributes& attributes);
};

class PolylinesReader : public DataReader<Polylines> {
public:
    using DataReader<Polylines>::DataReader;
    void operator()(Polylines* target, const xercesc::Attributes& attributes);
};

class MaskReader : public DataReader<Mask> {
public:
    using DataReader<Mask>::DataReader;
    void operator()(Mask* target, const xercesc::Attributes& attributes);
};

// The three figure readers of one enclosing reader.
struct FigureReaders {
    FigureReaders(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent)
        : rectangles(parser, parent), polylines(parser, parent), mask(parser, parent)
    {
    }
    void setDocumentLocator(const xercesc::Locator* const documentLocator)
    {
        rectangles.setDocumentLocator(documentLocator);
        polylines.setDocumentLocator(documentLocator);
        mask.setDocumentLocator(documentLocator);
    }

    RectanglesReader rectangles;
    PolylinesReader polylines;
    MaskReader mask;
};
// Which figure element a local name names: 0 none, 1 rectangles, 2 polylines, 3 mask.
int geometryKind(const XMLCh* localname);

} // namespace GDRV
} // namespace Zelm
