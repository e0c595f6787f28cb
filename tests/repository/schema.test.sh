#!/usr/bin/env bash
# The description schema, as xmllint reads it, accepts the sample description and refuses
# documents the readers refuse too.
set -euo pipefail
src="${KOVRA_SOURCE_DIR:?}"
xsd="$src/DeviceInfo/schema/DriverDescription.xsd"
command -v xmllint >/dev/null || { echo "xmllint (package libxml2-utils) is needed"; exit 1; }
xmllint --noout --schema "$xsd" "$src/tests/repository/data/sample.xml"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
head='<repository xmlns="urn:kovra:driver-description" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" type="at:pelto30" version="3"><driver name="d" version="1.0"/>'
refused() {
  printf '%s' "$2" >"$tmp/$1.xml"
  if xmllint --noout --schema "$xsd" "$tmp/$1.xml" 2>/dev/null; then
    echo "the schema accepts $1"; exit 1
  fi
}
refused version4 '<repository xmlns="urn:kovra:driver-description" type="at:pelto30" version="4"><driver name="d" version="1.0"/></repository>'
refused other-format '<repository xmlns="urn:kovra:driver-description" type="at:pelto20" version="3"><driver name="d" version="1.0"/></repository>'
refused no-driver '<repository xmlns="urn:kovra:driver-description" type="at:pelto30" version="3"/>'
refused driver-version "${head/1.0/1}</repository>"
refused unknown-type "$head"'<telemetry id="t"><property id="p" xsi:type="PropertyColourType"/></telemetry></repository>'
refused untyped "$head"'<telemetry id="t"><property id="p" value="1"/></telemetry></repository>'
refused int-value "$head"'<telemetry id="t"><property id="p" xsi:type="PropertyIntType" value="12a"/></telemetry></repository>'
refused bool-case "$head"'<telemetry id="t"><property id="p" xsi:type="PropertyBoolType" default="TRUE"/></telemetry></repository>'
refused range-member "$head"'<telemetry id="t"><property id="p" xsi:type="PropertyIntRangeType"><value><min>0</min><max>1</max></value></property></telemetry></repository>'
refused fps-text "$head"'<videoStreaming id="s"><videoCodecRef id="c" default="1"/><fps default="1">fast</fps></videoStreaming></repository>'
refused mask-height "$head"'<detector id="d" name="n"><visualElement id="v"><mask width="1"/></visualElement></detector></repository>'
refused event-type "$head"'<detector id="d" name="n"><event id="e" name="n"/></detector></repository>'
refused unknown-definition "$head"'<camera id="c"/></repository>'
refused missing-id "$head"'<device><telemetryRef/></device></repository>'
echo ok
