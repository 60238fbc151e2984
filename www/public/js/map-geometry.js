// Conversions between room coordinates and pixels of the room map, which the service draws with
// the first view's MapZoom (pixels per room unit), MapShiftX and MapShiftY (pixel offsets):
// column = MapZoom * x + MapShiftX, row = MapZoom * y + MapShiftY.

// The map settings of a configuration document (its first view), with the service's defaults.
export function mapSettings(doc) {
    const v = (doc && doc.VIEW_001) || {};
    const num = (k, d) => (typeof v[k] === "number" && Number.isFinite(v[k]) ? v[k] : d);
    return {
        MapZoom : num("MapZoom", 0),
        MapShiftX : num("MapShiftX", 0),
        MapShiftY : num("MapShiftY", 0),
        MapWidth : Math.trunc(num("MapWidth", 320)),
        MapHeight : Math.trunc(num("MapHeight", 240)),
    };
}

// Room point of a (possibly fractional) map pixel position; null when the map has no scale.
export function mapToRoom(px, py, map) {
    if (!map.MapZoom)
        return null;
    return {x : (px - map.MapShiftX) / map.MapZoom, y : (py - map.MapShiftY) / map.MapZoom};
}

export function roomToMap(x, y, map) {
    return {px : map.MapZoom * x + map.MapShiftX, py : map.MapZoom * y + map.MapShiftY};
}

// The zone's rectangle on the map as the service draws its outline (values truncated toward
// zero): {left, top, right, bottom}.
export function zoneRectOnMap(zone, map) {
    const t = (v) => Math.trunc(v);
    return {
        left : t(map.MapZoom * zone.X1 + map.MapShiftX),
        right : t(map.MapZoom * zone.X2 + map.MapShiftX),
        top : t(map.MapZoom * zone.Y1 + map.MapShiftY),
        bottom : t(map.MapZoom * zone.Y2 + map.MapShiftY),
    };
}

// Zone bounds for a rectangle dragged from map position a to map position b (each {px, py}):
// {X1, X2, Y1, Y2} with lower bounds first, or {error}. Bounds are rounded to hundredths, the
// precision the service keeps.
export function boundsFromDrag(a, b, map) {
    if (!map.MapZoom)
        return {error : "the map has no scale yet: set MapZoom of VIEW_001 first"};
    const p = mapToRoom(a.px, a.py, map);
    const q = mapToRoom(b.px, b.py, map);
    const round = (v) => Math.round(v * 100) / 100;
    const X1 = round(Math.min(p.x, q.x));
    const X2 = round(Math.max(p.x, q.x));
    const Y1 = round(Math.min(p.y, q.y));
    const Y2 = round(Math.max(p.y, q.y));
    if (X1 === X2 || Y1 === Y2)
        return {error : "the rectangle is too small"};
    return {X1, X2, Y1, Y2};
}

// Position in picture pixels of a pointer event at (clientX, clientY) over an element showing a
// picture of naturalWidth x naturalHeight stretched over the element's box (rect from
// getBoundingClientRect), clamped to the picture.
export function clientToPicture(clientX, clientY, rect, naturalWidth, naturalHeight) {
    const sx = rect.width > 0 ? naturalWidth / rect.width : 1;
    const sy = rect.height > 0 ? naturalHeight / rect.height : 1;
    const clamp = (v, hi) => Math.min(Math.max(v, 0), hi);
    return {
        px : clamp((clientX - rect.left) * sx, naturalWidth),
        py : clamp((clientY - rect.top) * sy, naturalHeight),
    };
}
