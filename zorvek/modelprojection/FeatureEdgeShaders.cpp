/*
 * Holds the GLSL sources of a five-stage visibility check for model edges, joined from shared text
 * pieces when the library loads. Stage 1 writes target codes and stage 2 writes edge ids into one
 * integer texture. Stage 3 samples that texture along an edge and stores the visible count in the
 * edge's slot, and stage 4 sums slots into intervals. Stage 5 turns these counts into output
 * columns and copies the surviving samples there. The stages must run in this order, since the
 * later ones read texels written by the earlier ones, and they share the target code (index x 256)
 * and the sampleAttrib layout.
 */
#include "zorvek/modelprojection/FeatureEdgeShaders.h"

namespace zorvek {
namespace modelprojection {

namespace {

// Starts every program below, because GLSL lets nothing but white space and comments stand before
// #version. The extension supplies what version 1.20 lacks: unsigned integer textures, flat
// varyings, texelFetch2D and the bit operators.
const char* const kHeader = R"(#version 120
#extension GL_EXT_gpu_shader4 : enable
)";

// Constants shared by the stages.
const char* const kConstants = R"(
const int MAX_NUMBER_OF_TARGETS_PER_SCENE = 200;
const int DATA_ELEM_PER_ART_OBJ = 2;
const int UNSIGNED_INT_BIT_WIDTH = 31;
const int BIT_PATTERN_ARRAY_ELEMENTS = 4;
const int MAX_SAMPLES_PER_EDGE = UNSIGNED_INT_BIT_WIDTH * BIT_PATTERN_ARRAY_ELEMENTS;
const float SUB_SAMPLING_SAFETY_FACTOR = 1.2;
const int EDGE_SUM_INTERVAL_SIZE = 40;
const float PI = 3.142;
const float CENTERING_FACTOR = 0.48;
const int TYPE_CREASE = 1;
const int TYPE_CONTOUR = 2;
const int TYPE_BOUNDARY = 8;
)";

// Edge classification from the display-list attributes (vertex stages 2, 3 and 5).
const char* const kClassify = R"(
uniform vec2 thetaCosCrease;

int targetIndex() { return int(gl_FogCoord + 0.5); }
int edgeId() { return int(gl_MultiTexCoord7.y + 0.5); }
bool secondVertex() { return gl_MultiTexCoord7.x > 0.5; }

// Eye-space visibility of the two faces: the normals against the direction from E0 to the eye
// (the constant viewing direction under an orthographic camera projection).
void faceFacing(mat4 cameraProjection, out float facingA, out float facingB) {
  vec3 view = cameraProjection[3][3] == 1.0 ? vec3(0.0, 0.0, 1.0) : -(gl_ModelViewMatrix * gl_Vertex).xyz;
  facingA = dot((gl_ModelViewMatrix * vec4(gl_MultiTexCoord4.xyz, 0.0)).xyz, view);
  facingB = dot((gl_ModelViewMatrix * vec4(gl_MultiTexCoord5.xyz, 0.0)).xyz, view);
}

// Bit set of feature types: crease (ridge or valley), contour, boundary; 0 = no feature edge.
int edgeType(mat4 cameraProjection) {
  int type = 0;
  vec3 nA = gl_MultiTexCoord4.xyz;
  vec3 nB = gl_MultiTexCoord5.xyz;
  float cosAB = dot(nA, nB);
  float convexity = dot(gl_MultiTexCoord3.xyz - gl_MultiTexCoord2.xyz, nA);
  if ((cosAB < thetaCosCrease.x && convexity <= 0.0) || (cosAB < thetaCosCrease.y && convexity > 0.0))
    type += TYPE_CREASE;
  float facingA, facingB;
  faceFacing(cameraProjection, facingA, facingB);
  if (sign(facingA) != sign(facingB)) type += TYPE_CONTOUR;
  if (all(equal(gl_MultiTexCoord3, gl_Vertex))) type += TYPE_BOUNDARY;
  return type;
}

// Pixels per normalised-device unit in x and y, taken from the projection (perspective or
// orthographic): only their ratio is used, so the screen normal is perpendicular in pixels.
vec2 pixelAspect(mat4 proj) { return vec2(proj[1][1] / proj[0][0], 1.0); }

// Angle code of a unit normal given in (x right, y up) pixel axes: 32767 .. 65534, never 0.
int normalCode(vec2 n) {
  return int(floor((atan(n.y, n.x) + PI) * 32767.0 / (2.0 * PI) + 0.5)) + 32767;
}
)";

// Projection, clipping and sample placement along an edge (vertex stages 3 and 5).
const char* const kPlacement = R"(
uniform ivec4 sampleAttrib;
uniform usampler2D texUnit0;

// Projects E0 and E1 with the camera projection held in texture matrix 0 into normalised
// image coordinates n0, n1 in [0, 1]^2 and clips the segment against the image: [tIn, tOut] is
// its visible parameter range. False when the edge is dropped: an end point behind the near
// plane, both end points outside the image, or a segment shorter than a thousandth of a pixel.
bool projectEdge(out vec2 n0, out vec2 n1, out float tIn, out float tOut) {
  mat4 P = gl_TextureMatrix[0] * gl_ModelViewMatrix;
  vec4 c0 = P * gl_Vertex;
  vec4 c1 = P * gl_MultiTexCoord1;
  n0 = vec2(0.0);
  n1 = vec2(0.0);
  tIn = 0.0;
  tOut = 0.0;
  if (c0.w <= 0.0 || c1.w <= 0.0 || c0.z / c0.w < -1.0 || c1.z / c1.w < -1.0) return false;
  n0 = (c0.xy / c0.w + 1.0) * 0.5;
  n1 = (c1.xy / c1.w + 1.0) * 0.5;
  bool out0 = any(lessThan(n0, vec2(0.0))) || any(greaterThan(n0, vec2(1.0)));
  bool out1 = any(lessThan(n1, vec2(0.0))) || any(greaterThan(n1, vec2(1.0)));
  if (out0 && out1) return false;
  vec2 d = n1 - n0;
  vec2 imageSize = vec2(sampleAttrib.xy);
  if (length(d * imageSize) < 1.0e-3) return false;
  tOut = 1.0;
  for (int a = 0; a < 2; ++a) {
    if (d[a] != 0.0) {
      float ta = -n0[a] / d[a];
      float tb = (1.0 - n0[a]) / d[a];
      tIn = max(tIn, min(ta, tb));
      tOut = min(tOut, max(ta, tb));
    }
  }
  return tOut > tIn;
}

// Sample count m, step (fraction of the edge per sample) and start fraction of the samples on
// the visible part [tIn, tOut] of the edge n0 -> n1, spaced about `interval` pixels apart.
void placeSamples(vec2 n0, vec2 n1, float tIn, float tOut, float interval, out int m, out float stepF,
                  out float start) {
  float W = float(sampleAttrib.x);
  float H = float(sampleAttrib.y);
  vec2 tangent = n1 - n0;
  float L = length(tangent);
  float Lc = (tOut - tIn) * L;
  start = tIn;
  float d = interval / (H * (1.0 + (W / H - 1.0) * abs(tangent.x / L)));
  stepF = SUB_SAMPLING_SAFETY_FACTOR / max(floor(L / d + 0.5), 1.0);
  float D = L * stepF;
  m = max(int(ceil(Lc * SUB_SAMPLING_SAFETY_FACTOR / D)), 1);
  if (m > MAX_SAMPLES_PER_EDGE) {
    int f = (m + MAX_SAMPLES_PER_EDGE - 1) / MAX_SAMPLES_PER_EDGE;
    stepF *= float(f);
    D *= float(f);
    m = m / f;
  }
  if (m > 1)
    start += ((Lc - floor(Lc / D) * D) * CENTERING_FACTOR) / L;
  else
    start += Lc / (2.0 * L);
}

// Texel of the edge texture under a normalised position; false outside the image.
bool texelAt(vec2 p, out ivec2 texel) {
  texel = ivec2(floor(p * vec2(sampleAttrib.xy)));
  return texel.x >= 0 && texel.y >= 0 && texel.x < sampleAttrib.x && texel.y < sampleAttrib.y;
}

// True when the edge texture shows edge `id` of the target with code `code` at p.
bool showsEdge(vec2 p, int id, int code) {
  ivec2 texel;
  if (!texelAt(p, texel)) return false;
  uvec4 e = texelFetch2D(texUnit0, texel, 0);
  return int(e.a) == code && int(e.g) == id;
}

// showsEdge for a texel other than `last` (the previous visible sample's): samples closer than
// a texel would repeat one edge point. Updates last.
bool showsEdgeOnce(vec2 p, int id, int code, inout ivec2 last) {
  ivec2 texel;
  if (!showsEdge(p, id, code) || !texelAt(p, texel) || texel == last) return false;
  last = texel;
  return true;
}

vec4 slotPosition(int slot, float x) {
  int W = sampleAttrib.x;
  int H = sampleAttrib.y;
  float px = float(slot - (slot / W) * W) + x;
  float py = float(slot / W) + 0.5;
  return vec4(2.0 * px / float(W) - 1.0, 2.0 * py / float(H) - 1.0, 0.0, 1.0);
}
)";

// The target index arrives as a float fog coordinate, so 0.5 is added before the cast to round it.
// Target 3 gives the code 768. Stage 2 writes the same code, and the later stages compare alpha
// with it to tell the targets apart.
const char* const kStage1Vert = R"(
flat varying int targetCode;
void main() {
  gl_Position = ftransform();
  targetCode = int(gl_FogCoord + 0.5) * 256;
}
)";

// A zero in green marks a surface texel without an edge. Edge ids therefore start at 1, which is
// also why the slot of an edge is computed as begin + id - 1.
const char* const kStage1Frag = R"(
flat varying int targetCode;
varying out uvec4 fragDataOut;
void main() { fragDataOut = uvec4(0u, 0u, 0u, unsigned int(targetCode)); }
)";

// Stage 2 main, with SILHOUETTE_ONLY chosen by the variant.
const char* const kStage2VertMain = R"(
flat varying ivec3 edgeData;
varying float distanceCode;
void main() {
  vec4 sE0 = gl_ModelViewProjectionMatrix * gl_Vertex;
  vec4 sE1 = gl_ModelViewProjectionMatrix * gl_MultiTexCoord1;
  int type = edgeType(gl_ProjectionMatrix);
  bool feature = SILHOUETTE_ONLY ? (type & (TYPE_CONTOUR | TYPE_BOUNDARY)) != 0 : type != 0;
  edgeData = ivec3(0);
  distanceCode = 0.0;
  if (!feature || sE0.w <= 0.0 || sE1.w <= 0.0) {
    // Outside the clip volume: the line draws nothing.
    gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
    return;
  }
  vec2 t = (sE1.xy / sE1.w - sE0.xy / sE0.w) * pixelAspect(gl_ProjectionMatrix);
  float facingA, facingB;
  faceFacing(gl_ProjectionMatrix, facingA, facingB);
  vec2 n = facingA >= facingB ? vec2(t.y, -t.x) : vec2(-t.y, t.x);
  float len = length(n);
  n = len > 0.0 ? n / len : vec2(1.0, 0.0);
  edgeData = ivec3(edgeId(), normalCode(n), targetIndex() * 256);
  if (secondVertex()) {
    gl_Position = sE1;
    distanceCode = 65535.0;
  } else {
    gl_Position = sE0;
  }
}
)";

// Red runs from 0 at E0 to 65535 at E1, so halfway between them it holds floor(32767.5 + 0.5) =
// 32768. Id, normal code and target code are flat because interpolation could alter exact
// integers. The normal (0, 1) has the angle 1.5708 and is stored as 24574 + 32767 = 57341; stage 5
// subtracts 32767 and scales back to get the angle.
const char* const kStage2Frag = R"(
flat varying ivec3 edgeData;
varying float distanceCode;
varying out uvec4 fragDataOut;
void main() {
  // Wide-line pixels beyond the end points extrapolate the distance.
  fragDataOut = uvec4(unsigned int(floor(clamp(distanceCode, 0.0, 65535.0) + 0.5)), unsigned int(edgeData.x),
                      unsigned int(edgeData.y), unsigned int(edgeData.z));
}
)";

// Stage 3 main, with SILHOUETTE_ONLY chosen by the variant.
const char* const kStage3VertMain = R"(
uniform int objData[MAX_NUMBER_OF_TARGETS_PER_SCENE * DATA_ELEM_PER_ART_OBJ];
uniform int visPixels[MAX_NUMBER_OF_TARGETS_PER_SCENE];
flat varying int sampleCount;

int visibleSamples(int id, int code) {
  int type = edgeType(gl_TextureMatrix[0]);
  if (SILHOUETTE_ONLY ? (type & TYPE_CONTOUR) == 0 : type == 0) return 0;
  vec2 n0, n1;
  float tIn, tOut;
  if (!projectEdge(n0, n1, tIn, tOut)) return 0;
  vec2 tangent = n1 - n0;
  if (SILHOUETTE_ONLY) {
    // An edge with this target's surface on both sides lies inside the outline.
    vec2 px = vec2(sampleAttrib.xy);
    vec2 normalPx = normalize(vec2(tangent.y * px.y, -tangent.x * px.x));
    vec2 middle = n0 + tangent * (0.5 * (tIn + tOut));
    vec2 probe = 3.0 * normalPx / px;
    ivec2 a, b;
    if (texelAt(middle + probe, a) && texelAt(middle - probe, b) &&
        int(texelFetch2D(texUnit0, a, 0).a) == code && int(texelFetch2D(texUnit0, b, 0).a) == code)
      return 0;
  }
  int t = targetIndex();
  float interval = max(float(visPixels[t]) / float(sampleAttrib.z), 1.0);
  int m;
  float stepF, start;
  placeSamples(n0, n1, tIn, tOut, interval, m, stepF, start);
  int count = 0;
  ivec2 last = ivec2(-1);
  for (int i = 0; i < m; ++i)
    if (showsEdgeOnce(n0 + tangent * (float(i) * stepF + start), id, code, last)) ++count;
  return count;
}

void main() {
  int t = targetIndex();
  int id = edgeId();
  int slot = objData[DATA_ELEM_PER_ART_OBJ * t] + id - 1;
  // One texel per edge: the line runs from the slot's centre to half a texel past it.
  gl_Position = slotPosition(slot, secondVertex() ? 1.25 : 0.5);
  sampleCount = secondVertex() ? visibleSamples(id, t * 256) : 0;
}
)";

// OpenGL takes flat varyings of a line from its last vertex by default. The stage 3 vertex shader
// relies on this: it does the costly sampling for the vertex with k = 1 and writes 0 at the other.
// With the vertices in the opposite order, or another provoking vertex, the slots would receive 0.
const char* const kStage3Frag = R"(
flat varying int sampleCount;
varying out uvec4 fragDataOut;
void main() { fragDataOut = uvec4(unsigned int(sampleCount), 0u, 0u, 0u); }
)";

// Interval size of the sum row: the intervals of all slots must fit into one row.
const char* const kIntervalSize = R"(
int intervalSize(int totalSlots) {
  int z = EDGE_SUM_INTERVAL_SIZE;
  while ((totalSlots + z - 1) / z > sampleAttrib.x) z *= 2;
  return z;
}
)";

// The placeholder stands after the uniforms because intervalSize reads sampleAttrib, which must be
// declared before it. objData holds two entries per target, its first slot and the slot after its
// last, so the second entry of the last target is the total. With 100000 slots and a width of
// 1024, the size 40 would need 2500 columns and 80 would need 1250, so 160 with 625 columns is
// chosen.
const char* const kStage4Vert = R"(
uniform ivec4 sampleAttrib;
uniform int objData[MAX_NUMBER_OF_TARGETS_PER_SCENE * DATA_ELEM_PER_ART_OBJ];
flat varying int interval;
)"
                                  "%INTERVAL%"
                                  R"(
void main() {
  // The quad over the top row is given in normalised device coordinates.
  gl_Position = gl_Vertex;
  interval = intervalSize(objData[DATA_ELEM_PER_ART_OBJ * (sampleAttrib.w - 1) + 1]);
}
)";

// Column c of the sum row holds the counts of slots [c z, c z + z) of the target that owns the
// interval's last slot (the last target for the final partial interval).
const char* const kStage4Frag = R"(
uniform ivec4 sampleAttrib;
uniform int objData[MAX_NUMBER_OF_TARGETS_PER_SCENE * DATA_ELEM_PER_ART_OBJ];
uniform usampler2D texUnit0;
flat varying int interval;
varying out uvec4 fragDataOut;
void main() {
  int W = sampleAttrib.x;
  int n = sampleAttrib.w;
  int total = objData[DATA_ELEM_PER_ART_OBJ * (n - 1) + 1];
  int first = int(gl_FragCoord.x) * interval;
  if (first >= total) discard;
  int last = min(first + interval, total) - 1;
  int owner = n - 1;
  for (int t = 0; t < n - 1; ++t) {
    if (objData[DATA_ELEM_PER_ART_OBJ * t + 1] > last) {
      owner = t;
      break;
    }
  }
  int sum = 0;
  for (int s = max(first, objData[DATA_ELEM_PER_ART_OBJ * owner]); s <= last; ++s)
    sum += int(texelFetch2D(texUnit0, ivec2(s - (s / W) * W, s / W), 0).r);
  fragDataOut = uvec4(unsigned int(sum), 0u, 0u, 0u);
}
)";

// Slots [50, 130) with z = 40 are summed from columns 1 and 2 plus the single slots 120 to 129. F
// is that total over the budget: 400 samples for a budget of 200 give F = 2, so an edge preceded
// by 100 samples starts at column 50 and the sampling interval doubles. Leaving early on an empty
// slot also keeps F above zero for the divisions. Visible sample 40 sets bit 9 of word 1; using 31
// bits per word leaves the sign bit of the int clear.
const char* const kStage5Vert = R"(
uniform int objData[MAX_NUMBER_OF_TARGETS_PER_SCENE * DATA_ELEM_PER_ART_OBJ];
uniform int visPixels[MAX_NUMBER_OF_TARGETS_PER_SCENE];
uniform usampler2D texUnit1;
flat varying int outOffset;
flat varying ivec3 edgeInfo;  // edge id, target code, unused
flat varying vec4 edgeLine;   // n0, tangent (normalised image coordinates)
flat varying vec2 placement;  // start, step
flat varying vec2 edgeNormal; // unit normal in (x right, y up) pixel axes
flat varying ivec4 pattern;   // bit j: sample j is visible

int slotCount(int s) {
  int W = sampleAttrib.x;
  return int(texelFetch2D(texUnit1, ivec2(s - (s / W) * W, s / W), 0).r);
}
int sumColumn(int c) { return int(texelFetch2D(texUnit1, ivec2(c, sampleAttrib.y - 1), 0).r); }

// Visible samples of the target's slots [begin, end): whole intervals from the sum row, the
// rest from the slots.
int slotSum(int begin, int end, int z) {
  if (end <= begin) return 0;
  int sum = 0;
  int firstInterval = begin / z;
  int lastInterval = end / z;
  for (int c = firstInterval; c < lastInterval; ++c) sum += sumColumn(c);
  for (int s = max(lastInterval * z, begin); s < end; ++s) sum += slotCount(s);
  return sum;
}

void collapse() { gl_Position = vec4(2.0, 2.0, 2.0, 1.0); }

void main() {
  int t = targetIndex();
  int id = edgeId();
  int code = t * 256;
  outOffset = 0;
  edgeInfo = ivec3(id, code, 0);
  edgeLine = vec4(0.0);
  placement = vec2(0.0);
  edgeNormal = vec2(0.0);
  pattern = ivec4(0);
  vec2 n0, n1;
  float tIn, tOut;
  if (edgeType(gl_TextureMatrix[0]) == 0 || !projectEdge(n0, n1, tIn, tOut)) {
    collapse();
    return;
  }
  int begin = objData[DATA_ELEM_PER_ART_OBJ * t];
  int slot = begin + id - 1;
  if (slotCount(slot) == 0) {
    collapse();
    return;
  }
  int z = intervalSize(objData[DATA_ELEM_PER_ART_OBJ * (sampleAttrib.w - 1) + 1]);
  int total = slotSum(begin, objData[DATA_ELEM_PER_ART_OBJ * t + 1], z);
  // Correction factor: spreads (below 1) or compresses (above 1) the target's samples to the budget.
  float F = float(total) / float(sampleAttrib.z);
  float offset = float(slotSum(begin, slot, z));
  offset = F > 1.0 ? floor(offset / F) : ceil(offset / F);

  float interval = max(float(visPixels[t]) * F / float(sampleAttrib.z), 1.0);
  int m;
  float stepF, start;
  placeSamples(n0, n1, tIn, tOut, interval, m, stepF, start);
  vec2 tangent = n1 - n0;
  int bits[BIT_PATTERN_ARRAY_ELEMENTS];
  for (int w = 0; w < BIT_PATTERN_ARRAY_ELEMENTS; ++w) bits[w] = 0;
  int newCount = 0;
  ivec2 last = ivec2(-1);
  for (int j = 0; j < m; ++j) {
    if (showsEdgeOnce(n0 + tangent * (float(j) * stepF + start), id, code, last)) {
      int w = j / UNSIGNED_INT_BIT_WIDTH;
      bits[w] = bits[w] | (1 << (j - w * UNSIGNED_INT_BIT_WIDTH));
      ++newCount;
    }
  }
  if (newCount == 0) {
    collapse();
    return;
  }
  vec2 px = vec2(sampleAttrib.xy);
  vec2 n = vec2(-tangent.y * px.y, tangent.x * px.x);
  edgeNormal = normalize(n);
  outOffset = int(offset);
  edgeLine = vec4(n0, tangent);
  placement = vec2(start, stepF);
  pattern = ivec4(bits[0], bits[1], bits[2], bits[3]);
  // Output row t: pixel centres offset .. offset + newCount - 1.
  float x = offset + (secondVertex() ? float(newCount) : 0.0) + 0.5;
  gl_Position = vec4(2.0 * x / px.x - 1.0, 2.0 * (float(t) + 0.5) / px.y - 1.0, 0.0, 1.0);
}
)";

// A pixel's column minus outOffset says which set bit it stands for. With bits 0, 3 and 4 set and
// outOffset 10, column 12 wants number 2 and finds sample 4. The outer loop tests sampleIndex as
// well, because break leaves just the inner one. In the neighbour search, normals within about 18
// degrees (cosine above 0.95) count as parallel, in either direction. At equal depth the lower
// edge id wins, so two edges do not remove each other. An edgeSearchInterval of 3 looks 1 and 2
// pixels to both sides.
const char* const kStage5Frag = R"(
uniform usampler2D texUnit0;
uniform sampler2D texUnit2;
uniform ivec4 sampleAttrib;
uniform float edgeSearchInterval;
flat varying int outOffset;
flat varying ivec3 edgeInfo;
flat varying vec4 edgeLine;
flat varying vec2 placement;
flat varying vec2 edgeNormal;
flat varying ivec4 pattern;
varying out uvec4 fragDataOut;

float depthAt(ivec2 texel) { return texture2D(texUnit2, (vec2(texel) + 0.5) / vec2(sampleAttrib.xy)).r; }

void main() {
  int wanted = int(gl_FragCoord.x) - outOffset;
  int sampleIndex = -1;
  int seen = 0;
  for (int w = 0; w < BIT_PATTERN_ARRAY_ELEMENTS && sampleIndex < 0; ++w) {
    for (int b = 0; b < UNSIGNED_INT_BIT_WIDTH; ++b) {
      if (((pattern[w] >> b) & 1) != 0) {
        if (seen == wanted) {
          sampleIndex = w * UNSIGNED_INT_BIT_WIDTH + b;
          break;
        }
        ++seen;
      }
    }
  }
  if (sampleIndex < 0) discard;
  vec2 p = edgeLine.xy + edgeLine.zw * (float(sampleIndex) * placement.y + placement.x);
  ivec2 texel = ivec2(floor(p * vec2(sampleAttrib.xy)));
  texel = clamp(texel, ivec2(0), sampleAttrib.xy - 1);
  // Neighbour search: of two parallel edges of one target closer than the search interval, only
  // the nearer one keeps its sample.
  if (edgeSearchInterval > 0.0) {
    float ownDepth = depthAt(texel);
    for (float dist = 1.0; dist < edgeSearchInterval; dist += 1.0) {
      for (int side = 0; side < 2; ++side) {
        vec2 offset = (side == 0 ? dist : -dist) * edgeNormal;
        ivec2 other = texel + ivec2(floor(offset + 0.5));
        if (any(lessThan(other, ivec2(0))) || any(greaterThanEqual(other, sampleAttrib.xy))) continue;
        uvec4 e = texelFetch2D(texUnit0, other, 0);
        int otherId = int(e.g);
        if (otherId == 0 || int(e.a) != edgeInfo.y || otherId == edgeInfo.x) continue;
        float a = (float(e.b) - 32767.0) * 2.0 * PI / 32767.0 - PI;
        if (abs(dot(vec2(cos(a), sin(a)), edgeNormal)) <= 0.95) continue;
        float otherDepth = depthAt(other);
        if (otherDepth > ownDepth) continue;
        if (otherDepth < ownDepth || edgeInfo.x > otherId) discard;
      }
    }
  }
  uvec4 own = texelFetch2D(texUnit0, texel, 0);
  // Only a texel of this edge is a sample of it.
  if (int(own.g) != edgeInfo.x || int(own.a) != edgeInfo.y) discard;
  fragDataOut = own;
}
)";

// Target codes are multiples of 256, so the test for alpha below 255 holds for code 0 alone. Such
// texels go from blue to magenta with growing distance code, and texels of the other targets are
// plain green.
const char* const kDebugFrag = R"(
uniform usampler2D texUnit0;
void main() {
  uvec4 e = texture2D(texUnit0, gl_TexCoord[0].st);
  gl_FragColor = int(e.a) < 255 ? vec4(float(e.r) / 65535.0, 0.0, 1.0, 0.0) : vec4(0.0, 1.0, 0.0, 0.0);
}
)";

// Puts the interval function in place of the first placeholder. A source without the placeholder
// comes back unchanged.
std::string withInterval(const char* source) {
  std::string s(source);
  const std::string key = "%INTERVAL%";
  size_t at = s.find(key);
  // The size of the key is passed so that the whole marker disappears; any rest of it would be a
  // GLSL syntax error.
  if (at != std::string::npos) s.replace(at, key.size(), kIntervalSize);
  return s;
}

// Gives the stage 2 and 3 mains their mode as a GLSL constant, so one text serves both variants
// without a uniform to set. The line has to come before those mains in the joined source.
std::string variant(bool silhouetteOnly) {
  return std::string("const bool SILHOUETTE_ONLY = ") + (silhouetteOnly ? "true" : "false") + ";\n";
}

}  // namespace

// These strings get external linkage from the extern declarations in the included header; without
// them, const objects at namespace scope would be private to this file. They are built during
// static initialisation, whose order across source files is not fixed, so no static object
// elsewhere should read them in its constructor.
const std::string featureEdgesStage1_vert = std::string(kHeader) + kStage1Vert;
const std::string featureEdgesStage1_frag = std::string(kHeader) + kStage1Frag;
// The pieces follow the order of use, since GLSL needs a name declared before it is used:
// kClassify needs the TYPE constants and the main needs edgeType. In this variant an edge with any
// type bit is drawn. A crease that also lies on the contour has type 1 + 2 = 3.
const std::string featureEdgesStage2_vert =
    std::string(kHeader) + kConstants + variant(false) + kClassify + kStage2VertMain;
// The silhouette variant masks the type with 2 | 8 = 10. A plain crease (1) gives 0 and is moved
// out of the clip volume, while a crease on the contour (3) gives 2 and is drawn.
const std::string featureEdgesStage2Silhouette_vert =
    std::string(kHeader) + kConstants + variant(true) + kClassify + kStage2VertMain;
const std::string featureEdgesStage2_frag = std::string(kHeader) + kStage2Frag;
// Stage 3 needs kPlacement for clipping and sampling. For a horizontal edge of length 0.5 in a 640
// x 480 image and an interval of 10 pixels, placeSamples gets d = 10 / 640, so L / d = 32 and the
// step is 1.2 / 32 = 0.0375 of the edge, or 12 pixels. Counts above 124 are thinned to fit stage
// 5's bit pattern: 300 samples give f = 3, a step three times as long and 100 samples.
const std::string featureEdgesStage3_vert =
    std::string(kHeader) + kConstants + variant(false) + kClassify + kPlacement + kStage3VertMain;
// Here an edge needs the contour bit to be counted. It also gets 0 if the texels about 3 pixels to
// either side of its visible middle both carry its own target code. Stage 5 has no silhouette
// variant: the zero in the slot is what removes the edge there.
const std::string featureEdgesStage3Silhouette_vert =
    std::string(kHeader) + kConstants + variant(true) + kClassify + kPlacement + kStage3VertMain;
const std::string featureEdgesStage3_frag = std::string(kHeader) + kStage3Frag;
// kConstants supplies EDGE_SUM_INTERVAL_SIZE, the size from which intervalSize starts doubling.
const std::string featureEdgesStage4_vert = std::string(kHeader) + kConstants + withInterval(kStage4Vert);
// A column sums slots of one target alone, so stage 5 can use it without subtracting a neighbour's
// counts. With targets ending at slots 50 and 130 and an interval of 40, column 1 covers 40 to 79.
// Target 1 owns slot 79, so the sum starts at max(40, 50) = 50, and slots 40 to 49 are left for
// slotSum to read singly. The sums fill the top row, so edge slots must end below it.
const std::string featureEdgesStage4_frag = std::string(kHeader) + kConstants + kStage4Frag;
// kIntervalSize can be joined directly here because kPlacement, placed before it, already declares
// sampleAttrib. Moving it ahead of kPlacement would break the compilation. It must also be the
// same function as in stage 4, or the sum columns would be read with a different interval size
// from the one they were written with.
const std::string featureEdgesStage5_vert = std::string(kHeader) + kConstants + kClassify + kPlacement +
                                            kIntervalSize + kStage5Vert;
// The constants matter here for more than the loop limits: PI has to equal the value used in
// normalCode, so that the decoded angle matches the encoded one.
const std::string featureEdgesStage5_frag = std::string(kHeader) + kConstants + kStage5Frag;
const std::string featureEdgesDebugOut_frag = std::string(kHeader) + kDebugFrag;

}  // namespace modelprojection
}  // namespace zorvek
