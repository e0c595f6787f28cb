// The property readers: simple typed values, ranges, enumerations and geometry constraints.
#include "DeviceInfo/src/PropertyReaders.h"

#include <type_traits>

namespace Zelm {
namespace GDRV {

namespace {

// The unnamed pointer is never read. Its type picks the overload, since a template cannot choose
// between an int and a double result by return type alone.
int parseValue(const XMLCh* text, const xercesc::Locator* locator, int*)
{
    return parseIntText(text, locator);
}

double parseValue(const XMLCh* text, const xercesc::Locator* locator, double*)
{
    return parseDoubleText(text, locator);
}

// The `value` children of a range property: at most one, holding the range's members.
template <class Property, class Range>
class PropertyRangeTypeReader : public DataReader<Property> {
public:
    // The range reader has this reader as its parent, so control comes back here when the `value`
    // element ends.
    PropertyRangeTypeReader(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent)
        : DataReader<Property>(parser, parent), skipper(parser, this), rangeReader(parser, this)
    {
    }

    // The flag is cleared before control is taken, so that a `value` seen in an earlier run does
    // not make the first one of this run a duplicate.
    void start(Property* target)
    {
        valueSeen = false;
        DataReader<Property>::start(target);
    }

    void startElement(const XMLCh* const, const XMLCh* const localname, const XMLCh* const,
                      const xercesc::Attributes&) override
    {
        // Any namespace: only the name and the count matter here.
        if (!equals(localname, u"value") || valueSeen)
            throwSchemaError(MSG_STRUCTURE, this->locator);
        valueSeen = true;
        // The range is filled in place inside the stored property; nothing has to be copied back
        // when the range reader ends.
        rangeReader.start(&this->data->range);
    }

    // The range reader takes the end of `value`, so the end that arrives here is the property's
    // own. A property without a `value` is accepted and keeps the range it was created with.
    void endElement(const XMLCh* const, const XMLCh* const, const XMLCh* const) override { this->finish(); }

    void setDocumentLocator(const xercesc::Locator* const documentLocator) override
    {
        DataReader<Property>::setDocumentLocator(documentLocator);
        skipper.setDocumentLocator(documentLocator);
        rangeReader.setDocumentLocator(documentLocator);
    }

private:
    Skipper skipper;
    RangeTypeReader<Range> rangeReader;
    bool valueSeen = false;
};

// The `value` children of an enumeration property, one of them marked default.
template <class Property, class Value>
class PropertyEnumTypeReader : public DataReader<Property> {
public:
    PropertyEnumTypeReader(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent)
        : DataReader<Property>(parser, parent), skipper(parser, this)
    {
    }

    // Clears the state of the value and of the whole list. defaultSeen must start false, or a list
    // without a default would pass the check at its end.
    void start(Property* target)
    {
        inValue = false;
        currentDefault = false;
        defaultSeen = false;
        DataReader<Property>::start(target);
    }

    void startElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const,
                      const xercesc::Attributes& attributes) override
    {
        // Foreign elements are skipped before the name is looked at, even inside a `value`.
        // inValue stays set meanwhile, so text after such an element still belongs to the value.
        if (!isDescriptionNamespace(uri))
            return skipper.skip();
        // Any other element of the description's namespace, or a `value` inside a `value`, is an
        // error.
        if (!equals(localname, u"value") || inValue)
            throwSchemaError(MSG_STRUCTURE, this->locator);
        text.clear();
        // Reset for each value, so that an unnamed one does not inherit the name of the value
        // before it.
        currentName = boost::none;
        getOptionalAttr(attributes, u"name", this->locator, currentName);
        currentDefault = convertBooleanValue(attributes.getValue(u"default"), false);
        // A second default is refused at its start tag, before its text is read.
        if (currentDefault) {
            if (defaultSeen)
                throwSchemaError(MSG_INCONSISTENT, this->locator);
            defaultSeen = true;
        }
        inValue = true;
    }

    // Serves two levels: with inValue set this is the end of a `value`, otherwise the end of the
    // property. The text is converted only here because the parser may deliver it in several
    // pieces.
    void endElement(const XMLCh* const, const XMLCh* const, const XMLCh* const) override
    {
        if (inValue) {
            inValue = false;
            Value value = valueOfText();
            // values and valueNames grow together, so an index means the same entry in both; an
            // unnamed value adds an empty name. For example, a value 1 named "Low" followed by an
            // unnamed default 2 gives values {1, 2}, names {"Low", none} and defaultValue 2.
            this->data->values.push_back(value);
            this->data->valueNames.push_back(currentName);
            if (currentDefault)
                this->data->defaultValue = value;
            return;
        }
        // This also refuses a property with no values at all, since nothing has then set the flag.
        if (!defaultSeen)
            throwSchemaError(MSG_INCONSISTENT, this->locator);
        this->finish();
    }

    void characters(const XMLCh* const chars, const XMLSize_t length) override
    {
        // Text between the `value` elements, such as indentation, is dropped.
        if (inValue)
            text.append(chars, length, this->locator);
    }

    void setDocumentLocator(const xercesc::Locator* const documentLocator) override
    {
        DataReader<Property>::setDocumentLocator(documentLocator);
        skipper.setDocumentLocator(documentLocator);
    }

private:
    Value valueOfText()
    {
        // The branch must be chosen at compile time: parseValue has no overload for std::string,
        // so an ordinary `if` would not compile for that type.
        if constexpr (std::is_same<Value, std::string>::value)
            return text.toString();
        else
            return parseValue(text.c_str(), this->locator, static_cast<Value*>(nullptr));
    }

    Skipper skipper;
    TextBuffer text;
    boost::optional<std::string> currentName;
    bool inValue = false;
    bool currentDefault = false;
    bool defaultSeen = false;
};

typedef PropertyRangeTypeReader<PropertyIntRange, IntRange> PropertyIntRangeTypeReader;
typedef PropertyRangeTypeReader<PropertyDoubleRange, DoubleRange> PropertyDoubleRangeTypeReader;
typedef PropertyEnumTypeReader<PropertyIntEnum, int> PropertyIntEnumTypeReader;
typedef PropertyEnumTypeReader<PropertyDoubleEnum, double> PropertyDoubleEnumTypeReader;
typedef PropertyEnumTypeReader<PropertyStringEnum, std::string> PropertyStringEnumTypeReader;

// A geometry property: its value is decided by the figure element it meets.
class PropertyGeometryElementReader : public DataReader<boost::any> {
public:
    PropertyGeometryElementReader(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent)
        : DataReader<boost::any>(parser, parent), skipper(parser, this), figures(parser, this)
    {
    }

    // Puts an empty figure of the right type into the value first, then hands the figure reader a
    // pointer to the object inside it. The order matters: any_cast on a pointer gives null while
    // the value holds another type. A later figure element replaces the earlier figure.
    void startElement(const XMLCh* const, const XMLCh* const localname, const XMLCh* const,
                      const xercesc::Attributes& attributes) override
    {
        switch (geometryKind(localname)) {
        case 1: {
            *data = PropertyRectangles();
            figures.rectangles(boost::any_cast<PropertyRectangles>(data), attributes);
            break;
        }
        case 2: {
            PropertyPolylines polylines;
            // Set beforehand because PolylinesReader changes the type only when the element has a
            // `type` attribute.
            polylines.type = POLYLINE;
            *data = polylines;
            figures.polylines(boost::any_cast<PropertyPolylines>(data), attributes);
            break;
        }
        case 3: {
            *data = PropertyMask();
            figures.mask(boost::any_cast<PropertyMask>(data), attributes);
            break;
        }
        default:
            skipper.skip();
        }
    }

    void endElement(const XMLCh* const, const XMLCh* const localname, const XMLCh* const) override
    {
        // The end tag of a figure element leaves this reader in charge; an end tag with any other
        // name is taken as the property's and hands control back.
        if (geometryKind(localname) == 0)
            finish();
    }

    void setDocumentLocator(const xercesc::Locator* const documentLocator) override
    {
        DataReader<boost::any>::setDocumentLocator(documentLocator);
        skipper.setDocumentLocator(documentLocator);
        figures.setDocumentLocator(documentLocator);
    }

private:
    Skipper skipper;
    FigureReaders figures;
};

// A Skipper that the property reader owns, for a property of a type it does not know.
class OwnedSkipper : public Skipper {
public:
    using Skipper::Skipper;
    // Gives the skipper the start call that installOwned makes on every sub-reader. There is
    // nothing to fill, so the target is ignored.
    void start(void*) { skip(); }
};

// The kinds up to Bool are read from attributes alone; the ones after it need a sub-reader for
// their child elements.
enum class PropertyKind {
    Int,
    String,
    StringList,
    EditableString,
    DirectoryPath,
    Bool,
    IntRange,
    DoubleRange,
    IntEnum,
    DoubleEnum,
    StringEnum,
    Geometry,
    Unknown,
};

// The names are compared as plain text, without resolving a prefix. File paths and directory paths
// share one kind and are stored as the same type. A name outside the table gives Unknown, which
// leads to a skipped property and not to an error.
PropertyKind propertyKind(const XMLCh* type)
{
    static struct {
        const XMLCh* name;
        PropertyKind kind;
    } const kinds[] = {
        {u"PropertyIntType", PropertyKind::Int},
        {u"PropertyStringType", PropertyKind::String},
        {u"PropertyStringListType", PropertyKind::StringList},
        {u"PropertyEditableStringType", PropertyKind::EditableString},
        {u"PropertyFilePathType", PropertyKind::DirectoryPath},
        {u"PropertyDirectoryPathType", PropertyKind::DirectoryPath},
        {u"PropertyBoolType", PropertyKind::Bool},
        {u"PropertyIntRangeType", PropertyKind::IntRange},
        {u"PropertyDoubleRangeType", PropertyKind::DoubleRange},
        {u"PropertyIntEnumType", PropertyKind::IntEnum},
        {u"PropertyDoubleEnumType", PropertyKind::DoubleEnum},
        {u"PropertyStringEnumType", PropertyKind::StringEnum},
        {u"PropertyGeometryElementType", PropertyKind::Geometry},
    };
    for (auto const& k : kinds) {
        if (equals(type, k.name))
            return k.kind;
    }
    return PropertyKind::Unknown;
}

// Replaces whatever the value held and returns a pointer to the property inside it, through which
// a sub-reader fills it in place. The pointer is good only until the value is assigned again.
template <class Property>
Property* storeNamed(boost::any* value, boost::optional<std::string> const& name, Property property = Property())
{
    property.name = name;
    *value = std::move(property);
    return boost::any_cast<Property>(value);
}

} // namespace

// Maps a member's bit to its field. Any bit other than 1 or 2 lands on defaultValue, so call it
// only while a member is open, that is with current not 0.
template <class Range>
typename RangeTypeReader<Range>::Value* RangeTypeReader<Range>::member(unsigned bit) const
{
    switch (bit) {
    case 1:
        return &this->data->min;
    case 2:
        return &this->data->max;
    default:
        return &this->data->defaultValue;
    }
}

// `members` collects the bits of the members met so far and `current` is the one now open, 0
// between members. They may come in any order: after `max` and `min`, members is 2 | 1 = 3, and
// another `min` is refused because 3 & 1 is not 0.
template <class Range>
void RangeTypeReader<Range>::startElement(const XMLCh* const, const XMLCh* const localname, const XMLCh* const,
                                          const xercesc::Attributes&)
{
    text.clear();
    unsigned bit = 0;
    if (equals(localname, u"min"))
        bit = 1;
    else if (equals(localname, u"max"))
        bit = 2;
    else if (equals(localname, u"default"))
        bit = 4;
    // A member given twice, another element, or an element inside a member.
    if (bit == 0 || (members & bit) || current != 0)
        throwSchemaError(MSG_STRUCTURE, this->locator);
    members |= bit;
    current = bit;
}

template <class Range>
void RangeTypeReader<Range>::endElement(const XMLCh* const, const XMLCh* const, const XMLCh* const)
{
    // With a member open, this end tag closes that member; otherwise it closes the range itself.
    if (current != 0) {
        *member(current) = parseValue(text.c_str(), this->locator, static_cast<Value*>(nullptr));
        current = 0;
        return;
    }
    // 7 is 1 | 2 | 4: all three members must have been given. With only `min` and `max` the sum is
    // 3 and the range is refused.
    if (members != 7)
        throwSchemaError(MSG_STRUCTURE, this->locator);
    // Written so that a NaN member fails too.
    if (!(this->data->min <= this->data->defaultValue && this->data->defaultValue <= this->data->max))
        throwSchemaError(MSG_INCONSISTENT, this->locator);
    // Cleared for the next range read by this object; left at 7, its first member would count as a
    // duplicate.
    members = 0;
    this->finish();
}

template <class Range>
void RangeTypeReader<Range>::characters(const XMLCh* const chars, const XMLSize_t length)
{
    // Whitespace between the members must not reach the buffer of a number.
    if (current != 0)
        text.append(chars, length, this->locator);
}

// The member functions are defined in this file only, so other files link against these two
// instances. A further range type needs a line here and a parseValue overload for its value type.
template class RangeTypeReader<IntRange>;
template class RangeTypeReader<DoubleRange>;

PropertyTypeReader::PropertyTypeReader(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent)
    : DataReader<void>(parser, parent), skipper(parser, this)
{
}

PropertyTypeReader::~PropertyTypeReader() = default;

// Builds the sub-reader with this reader's parent, not with this reader, so that control goes
// straight back to the holder of the property when the sub-reader ends.
template <class Reader, class Target>
void PropertyTypeReader::installOwned(Target* target)
{
    // The previous sub-reader has handed control back long ago: replacing it is safe.
    auto reader = std::make_unique<Reader>(parser, parent);
    // The sub-reader is created in the middle of the document, after the parser has given out its
    // locator, so it must get it here, before it can report an error.
    reader->setDocumentLocator(locator);
    // Kept before the move because start needs the concrete reader type and its own target type.
    Reader* installed = reader.get();
    owned = std::move(reader);
    installed->start(target);
}

// Reads a property from its start tag and stores it in the value. Each path that does not throw
// ends by handing over control: a range, enumeration, geometry or unknown type to a sub-reader, a
// simple type to this reader itself.
void PropertyTypeReader::operator()(boost::any* value, const xercesc::Attributes& attributes)
{
    // Looked up by namespace and local name, so the prefix used for the attribute does not matter.
    const XMLCh* type = attributes.getValue(XSI_NAMESPACE_TEXT, u"type");
    if (!type)
        throwSchemaError(MSG_MISSING_ATTRIBUTE, locator);
    boost::optional<std::string> name;
    getOptionalAttr(attributes, u"name", locator, name);

    switch (propertyKind(type)) {
    case PropertyKind::Int: {
        PropertyInt property;
        property.value = getRequiredAttrInt(attributes, u"value", locator);
        storeNamed(value, name, property);
        break;
    }
    case PropertyKind::String: {
        PropertyString property;
        property.value = getRequiredAttr(attributes, u"value", locator);
        storeNamed(value, name, property);
        break;
    }
    case PropertyKind::StringList: {
        PropertyStringList property;
        getOptionalAttr(attributes, u"value", locator, property.value);
        storeNamed(value, name, property);
        break;
    }
    case PropertyKind::EditableString: {
        PropertyEditableString property;
        getOptionalAttr(attributes, u"value", locator, property.value);
        storeNamed(value, name, property);
        break;
    }
    case PropertyKind::DirectoryPath: {
        PropertyDirectoryPathType property;
        getOptionalAttr(attributes, u"value", locator, property.value);
        storeNamed(value, name, property);
        break;
    }
    case PropertyKind::Bool: {
        PropertyBool property;
        // A boolean property takes its value from `default`, not from `value` as the other simple
        // types do.
        property.value = getBooleanValue(attributes.getValue(u"default"), locator);
        storeNamed(value, name, property);
        break;
    }
    case PropertyKind::IntRange:
        // The empty property is stored first and filled while its children are read. The value
        // must stay at its address until the sub-reader has ended.
        return installOwned<PropertyIntRangeTypeReader>(storeNamed<PropertyIntRange>(value, name));
    case PropertyKind::DoubleRange:
        return installOwned<PropertyDoubleRangeTypeReader>(storeNamed<PropertyDoubleRange>(value, name));
    case PropertyKind::IntEnum:
        return installOwned<PropertyIntEnumTypeReader>(storeNamed<PropertyIntEnum>(value, name));
    case PropertyKind::DoubleEnum:
        return installOwned<PropertyDoubleEnumTypeReader>(storeNamed<PropertyDoubleEnum>(value, name));
    case PropertyKind::StringEnum:
        return installOwned<PropertyStringEnumTypeReader>(storeNamed<PropertyStringEnum>(value, name));
    case PropertyKind::Geometry:
        // The value stays as it was until a figure element arrives.
        return installOwned<PropertyGeometryElementReader>(value);
    case PropertyKind::Unknown:
        // The entry stays as it was: empty when it is new.
        return installOwned<OwnedSkipper>(static_cast<void*>(nullptr));
    }
    // A simple type: its content, if any, is skipped until the property's end tag.
    start(value);
}

void PropertyTypeReader::startElement(const XMLCh* const, const XMLCh* const, const XMLCh* const,
                                      const xercesc::Attributes&)
{
    // The skipper takes the child with its end tag, so the end call below belongs to the property
    // itself.
    skipper.skip();
}

void PropertyTypeReader::endElement(const XMLCh* const, const XMLCh* const, const XMLCh* const)
{
    finish();
}

void PropertyTypeReader::setDocumentLocator(const xercesc::Locator* const documentLocator)
{
    DataReader<void>::setDocumentLocator(documentLocator);
    skipper.setDocumentLocator(documentLocator);
    // There is no sub-reader until the first property that needs one.
    if (owned)
        owned->setDocumentLocator(documentLocator);
}

// Unlike PropertyContainerTypeReader, this accepts an id that is already in the map: the property
// is read into the existing entry. If its type is unknown, the earlier value stays.
void readProperty(PropertyTypeReader& reader, PropertyMap& properties, const xercesc::Attributes& attributes,
                  const xercesc::Locator* locator)
{
    std::string const id = getRequiredAttr(attributes, u"id", locator);
    reader(&properties[id], attributes);
}

PropertyContainerTypeReader::PropertyContainerTypeReader(xercesc::SAX2XMLReader* parser,
                                                         xercesc::ContentHandler* parent)
    : PropertyHolderReader<PropertyMap>(parser, parent)
{
}

void PropertyContainerTypeReader::startElement(const XMLCh* const uri, const XMLCh* const localname,
                                               const XMLCh* const, const xercesc::Attributes& attributes)
{
    // Anything but a `property` of the description's namespace is skipped, not refused.
    if (!isDescriptionNamespace(uri) || !equals(localname, u"property"))
        return skipper.skip();
    std::string const id = getRequiredAttr(attributes, u"id", locator);
    // Must come before the indexing below, which would create the entry and make every id look
    // like a duplicate. The test covers the whole map, including properties that were there before
    // this container started.
    if (data->count(id))
        throwSchemaError(MSG_STRUCTURE, locator);
    // The entry exists from here on, whatever the type turns out to be, so code that uses the map
    // must expect empty values.
    propertyReader(&(*data)[id], attributes);
}

// The property reader or its sub-reader takes the end of each `property`, which leaves the
// container's own end tag for this call.
void PropertyContainerTypeReader::endElement(const XMLCh* const, const XMLCh* const, const XMLCh* const)
{
    finish();
}

namespace {

// Text that matches no name gives POLYLINE_UNKNOWN without an error. An absent attribute is a
// different case, which the caller handles by not calling this.
EPolylineType polylineType(const XMLCh* text)
{
    static struct {
        const XMLCh* name;
        EPolylineType type;
    } const kinds[] = {
        {u"polyline", POLYLINE},
        {u"closedPolyline", CLOSED_POLYLINE},
        {u"polygon", POLYGON},
    };
    for (auto const& k : kinds) {
        if (equals(text, k.name))
            return k.type;
    }
    return POLYLINE_UNKNOWN;
}

// An absent attribute leaves the target's count as it was. With minCount 1 already in the target
// and only maxCount="4" on the element, the result is 1 and 4.
void readCounts(GeometryElementsArray& target, const xercesc::Attributes& attributes, const xercesc::Locator* locator)
{
    target.minCount = getOptionalAttrUInt(attributes, u"minCount", locator, target.minCount);
    if (boost::optional<unsigned> maxCount = getOptionalAttrUInt(attributes, u"maxCount", locator))
        target.maxCount = maxCount;
}

} // namespace

// The numbers are the case labels in PropertyGeometryElementReader, and 0 means that the element
// is no figure; a new figure needs a change in both places. The namespace is not looked at.
int geometryKind(const XMLCh* localname)
{
    if (equals(localname, u"rectangles"))
        return 1;
    if (equals(localname, u"polylines"))
        return 2;
    if (equals(localname, u"mask"))
        return 3;
    return 0;
}

void RectanglesReader::operator()(Rectangles* target, const xercesc::Attributes& attributes)
{
    readCounts(*target, attributes, locator);
}

// Attributes only override: a missing `type` or `requiresNormal` keeps what the caller has set,
// such as the POLYLINE of a geometry property.
void PolylinesReader::operator()(Polylines* target, const xercesc::Attributes& attributes)
{
    readCounts(*target, attributes, locator);
    if (const XMLCh* type = attributes.getValue(u"type"))
        target->type = polylineType(type);
    if (const XMLCh* requiresNormal = attributes.getValue(u"requiresNormal"))
        target->requiresNormal = getBooleanValue(requiresNormal, locator);
}

// Both sizes must be given, while `required` keeps the target's own setting when it is absent.
void MaskReader::operator()(Mask* target, const xercesc::Attributes& attributes)
{
    target->width = getRequiredAttrUInt(attributes, u"width", locator);
    target->height = getRequiredAttrUInt(attributes, u"height", locator);
    if (const XMLCh* required = attributes.getValue(u"required"))
        target->required = getBooleanValue(required, locator);
}

} // namespace GDRV
} // namespace Zelm
