/**
 * @file vcodec.h
 * @brief h265dec: an H.265/HEVC decoding module behind the VCodec interface.
 *
 * A host calls create() to get a closed VCodec object, opens it, feeds one
 * Annex B access unit per VCodec::Decode call and receives every picture
 * through its FrameCallback; VCodec::Control reads and writes the values the
 * Control keys select. Every operation returns 1 for success and 0 for
 * failure unless noted:
 * @code
 *   VCodec* codec = nullptr;
 *   create(&codec);                              // closed object, or null
 *   codec->SetFrameCallback(myData, OnFrame, 0);
 *   OpenSettings settings = {};
 *   settings.coreCount = 4;                      // 0 or 1: one core
 *   codec->Open(settings);
 *   for each access unit (Annex B, one per call):
 *       codec->Decode(data, size, carriesParameterSets ? 0 : tag, 0);
 *   int32_t delivered = 1;                       // frame tag for drained pictures
 *   codec->Control(H265DEC_KEY_DRAIN, &delivered, 0);  // optional: flush the rest
 *   codec->Close();
 *   release(codec);
 * @endcode
 *
 * @par Ownership
 * The module owns the frame buffer handed to the callback; the host may read
 * it until its next call of Decode, Open, Close or release on the same object.
 * The module owns nothing that userData points to.
 *
 * @par Threads
 * The module creates no threads of its own outside the decoder's workers and
 * takes no locks. One object must not be entered by two threads at once;
 * different objects may be used on different threads. The frame callback runs
 * on the thread that called Decode, before Decode returns. The one exception
 * is the message callback of key 274, which the decoder's own threads may run
 * too (see MessageCallback).
 *
 * @par Calls from inside the frame callback, on the same object
 * - the callback of a Decode that delivers its own picture (the last thing
 *   that Decode does): every operation works, as after Decode returned;
 * - the callback of a drain (key 256), of the pictures delivered before a
 *   size-change recovery (key 265, 270 or 271) or of a Decode with byte-stream
 *   input (key 271), which may deliver several pictures in one call: Open, Close, Decode
 *   and the drain are refused (result 0, code
 *   H265DEC_ERROR_REFUSED_IN_CALLBACK, nothing else changed) and the delivery
 *   goes on; every other operation works;
 * - release, from any callback: the object makes no further callback and is
 *   destroyed when the outermost call of the module returns; the host uses the
 *   pointer no more.
 *
 * A call made from inside a callback counts among the codes of the call that
 * runs the callback (keys 263 and 269), after that call's own.
 *
 * @par Errors
 * An operation that fails returns 0; the reason is OR-ed into an error word
 * that is never cleared (read it with H265DEC_KEY_ERROR_FLAGS). The codes are
 * listed below; several may be present at once. H265DEC_KEY_CALL_CODES reads
 * those the most recent call alone added, one by one.
 *
 * @par Pointers
 * Every operation checks the pointers it is given; a null one gives result 0
 * and nothing is written (create: null). No exception leaves the module.
 *
 * @par Pairing pictures with their units (for example with timestamps)
 * @code
 *   int64_t pts = unit.pts;
 *   codec->Control(H265DEC_KEY_UNIT_VALUE, (int32_t*)&pts, 0);
 *   codec->Decode(unit.data, unit.size, tag, 0);
 *   ...
 *   void OnFrame(void* user, uint8_t* frame, int32_t size, uint32_t tag, float) {
 *       PictureInfo info = {};
 *       info.size = sizeof(info);
 *       codec->Control(H265DEC_KEY_PICTURE_INFO, (int32_t*)&info, 0);
 *       // info.value: the pts of the unit this picture came from
 *   }
 * @endcode
 *
 * @par Numbering units without regard to parameter sets (key 270, before Open)
 * @code
 *   int32_t on = 1;
 *   codec->Control(H265DEC_KEY_AUTO_HEADER_PHASE, &on, 0);
 *   codec->Open(settings);
 *   for (n = 1; n <= count; ++n) codec->Decode(unit[n].data, unit[n].size, n, 0);
 * @endcode
 *
 * @par Pictures in the source's own format (key 272, before Open)
 * The frame buffer holds Y, then Cb and Cr at the source's chroma size (none
 * for 4:0:0), two bytes a sample above 8 bits; PictureInfo tells the format.
 * @code
 *   codec->Control(H265DEC_KEY_NATIVE_FORMAT, &on, 0);
 *   ...in the callback: bytes = info.bitDepthLuma > 8 ? 2 : 1;
 *                       cb = frame + info.width * info.height * bytes;
 * @endcode
 *
 * @par A byte stream read in pieces of any size (key 271, before Open)
 * @code
 *   codec->Control(H265DEC_KEY_BYTE_STREAM, &on, 0);
 *   codec->Open(settings);
 *   while ((n = fread(chunk, 1, sizeof chunk, in)) > 0) codec->Decode(chunk, n, tag++, 0);
 *   codec->Control(H265DEC_KEY_DRAIN, &tag, 0);   // the last unit, then the held pictures
 * @endcode
 */
#ifndef H265DEC_VCODEC_H
#define H265DEC_VCODEC_H

#ifdef __cplusplus
#include <cstdint>
#else
#include <stdint.h>
#endif

/** @cond internal */
/* Marks create and release as exported where the module itself is built
 * (H265DEC_BUILDING_MODULE); to a host they are plain declarations. */
#if !defined(H265DEC_BUILDING_MODULE)
#define H265DEC_EXPORT
#elif defined(_WIN32)
#define H265DEC_EXPORT __declspec(dllexport)
#else
#define H265DEC_EXPORT __attribute__((visibility("default")))
#endif

/* Windows hosts are built with Microsoft's compiler and call the operations
 * by their place in the table. On 32-bit Windows the operations are
 * __thiscall (this in ECX, the callee pops its arguments), the exported
 * functions and the frame callback __cdecl, spelled out so that no compiler
 * default or option can change them. 64-bit Windows has one calling
 * convention, Microsoft's x64 convention, for all of them: this is the first
 * argument. */
#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#define H265DEC_CDECL __cdecl
#define H265DEC_THISCALL __thiscall
#else
#define H265DEC_CDECL
#define H265DEC_THISCALL
#endif

/* 1 where the compiler targets Windows with another C++ ABI than Microsoft's
 * (MinGW's GCC and Clang). That ABI gives a virtual destructor two table
 * slots where Microsoft's compiler gives it one (the scalar deleting
 * destructor), which would shift every later operation by one. There the
 * class declares slot 0 as that deleting destructor by hand. */
#if defined(_WIN32) && !defined(_MSC_VER)
#define H265DEC_MSVC_LAYOUT 1
#else
#define H265DEC_MSVC_LAYOUT 0
#endif
/** @endcond */

/**
 * Control keys: the `key` of VCodec::Control. Each says what `value` points
 * to and what Control returns. Every key gives 0 and writes nothing for a null
 * `value`; a key the module does not serve gives 0 and leaves `value`
 * untouched. The keys from 256 on are this module's own: a host that never
 * uses one sees none of its effects.
 */
enum {
    /** Reads the width of the last delivered picture.
     *  @param value receives it; 0 before the first picture.
     *  @return 1. */
    H265DEC_KEY_PICTURE_WIDTH = 15,
    /** Reads the height of the last delivered picture.
     *  @param value receives it; 0 before the first picture.
     *  @return 1. */
    H265DEC_KEY_PICTURE_HEIGHT = 16,
    /** Writes whether a PlaneHeader comes before the planes in the frame buffer.
     *  @param value points to nonzero for the header, 0 (the default) for none.
     *  @return 1. */
    H265DEC_KEY_PLANE_HEADER = 26,
    /** Reads the error word: the union of every error code since create.
     *  @param value receives it.
     *  @return 1. */
    H265DEC_KEY_ERROR_FLAGS = 44,
    /** While open, delivers every picture still held back, in display order.
     *  With byte-stream input (key 271) the last, incomplete unit is decoded
     *  first. The stream then continues at an IRAP picture.
     *  @param value in: the frame tag of the drained pictures; out: how many
     *         were delivered.
     *  @return 1; 0 when closed, or from the callback of a drain or a delivery
     *          before a recovery (H265DEC_ERROR_REFUSED_IN_CALLBACK). */
    H265DEC_KEY_DRAIN = 256,
    /** Writes the thread mode of the next Open, in any state.
     *  @param value points to H265DEC_THREAD_MODE_LOW_DELAY (the default: slice
     *         threads over a picture's WPP rows, slices or tiles, and over a
     *         picture without them its syntax on one thread with the
     *         reconstruction and loop filters behind it; no pictures held
     *         back beyond the stream's reorder depth) or H265DEC_THREAD_MODE_THROUGHPUT (frame threads too: up
     *         to coreCount - 1 further pictures held back).
     *  @return 1; 0, nothing changed, for another value. */
    H265DEC_KEY_THREAD_MODE = 257,
    /** Reads how many pictures the open decoder may hold back beyond the
     *  stream's reorder depth.
     *  @param value receives it; 0 when closed or in low-delay mode.
     *  @return 1. */
    H265DEC_KEY_EXTRA_DELAY = 258,
    /** Writes the capacity of the next Open, in any state: the largest picture
     *  accepted, in luma samples. A sequence whose coded picture (before
     *  cropping) exceeds twice the capacity is refused too (0x2C). Buffers
     *  still grow only as far as the stream needs.
     *  @param value points to H265DEC_CAPACITY_DEFAULT ... H265DEC_CAPACITY_MAX.
     *  @return 1; 0, nothing changed, for a value outside that range. */
    H265DEC_KEY_CAPACITY = 259,
    /** Reads the capacity in luma samples.
     *  @param value receives, while open, the capacity of this open state (a
     *         key 259 write shows after the next Open); closed, the capacity
     *         the next Open will use.
     *  @return 1. */
    H265DEC_KEY_CAPACITY_IN_FORCE = 260,
    /** Writes, in any state, the host's value for the access unit of the next
     *  Decode call only (a retried unit sets it again); key 262 and
     *  PictureInfo::value give it back with that unit's picture.
     *  @param value points to an int64_t (cast to int32_t*).
     *  @return 1. */
    H265DEC_KEY_UNIT_VALUE = 261,
    /** Reads the value key 261 set for the unit a picture came from: of the
     *  picture being delivered inside the frame callback, of the last
     *  delivered one afterwards.
     *  @param value points to an int64_t (cast to int32_t*) that receives it;
     *         H265DEC_VALUE_UNSET when its unit had none or before the first
     *         picture.
     *  @return 1. */
    H265DEC_KEY_PICTURE_VALUE = 262,
    /** Reads the codes the most recent Open, Close, Decode or drain OR-ed into
     *  the error word, alone (a code the word does not record is not in it
     *  either); inside a frame callback, those of the call running it so far.
     *  Key 269 gives them one by one.
     *  @param value receives them; 0 after create.
     *  @return 1. */
    H265DEC_KEY_CALL_ERRORS = 263,
    /** Reads the facts of the picture being delivered (inside the frame
     *  callback) or of the last delivered one.
     *  @param value points to a PictureInfo (cast to int32_t*) whose size the
     *         host has set; it receives as many bytes as both sides know.
     *  @return 1; 0, nothing written, before the first picture or for a size
     *          below H265DEC_PICTURE_INFO_MIN_SIZE. */
    H265DEC_KEY_PICTURE_INFO = 264,
    /** Writes, in any state, what happens to the pictures still held back when
     *  a unit's SPS changes the picture size, DPB size or reorder depth.
     *  @param value points to nonzero: the Decode call that runs the
     *         size-change recovery first delivers every picture still held
     *         back, in display order, with its own frame tag; 0, the default:
     *         the recovery's reset drops them (with key 270 or 271 they are
     *         delivered first all the same: the host has no turn to drain).
     *  @return 1. */
    H265DEC_KEY_DELIVER_BEFORE_RESET = 265,
    /** Reads this module's version.
     *  @param value receives major << 16 | minor << 8 | patch.
     *  @return 1. */
    H265DEC_KEY_MODULE_VERSION = 266,
    /** Reads the version of the libavcodec the module runs on.
     *  @param value receives it as avcodec_version() gives it.
     *  @return 1. */
    H265DEC_KEY_LIBAVCODEC_VERSION = 267,
    /** Writes, in any state, whether the next Open compares each picture with
     *  the decoded picture hash its unit carries (PictureInfo::hashCheck); a
     *  picture that differs is damage (0x2031 and PictureInfo::damaged).
     *  @param value points to nonzero to compare; 0, the default, compares
     *         nothing and computes no hash.
     *  @return 1. */
    H265DEC_KEY_HASH_CHECK = 268,
    /** Reads the codes of key 263 one by one, in the order they arose.
     *  @param value points to a CallCodes (cast to int32_t*) that receives them.
     *  @return 1. */
    H265DEC_KEY_CALL_CODES = 269,
    /** Writes, in any state, who decides which unit runs the header phase from
     *  the next Open on.
     *  @param value points to nonzero: a unit runs the header phase when a VPS,
     *         SPS or PPS comes before its first slice, whatever its frame tag,
     *         and a size change recovers in the same call, delivering the
     *         pictures still held back first (as key 265 does); the frame tag
     *         is only the host's value (0 included). 0, the default: frame tag
     *         0 marks the header phase.
     *  @return 1. */
    H265DEC_KEY_AUTO_HEADER_PHASE = 270,
    /** Writes, in any state, what Decode takes from the next Open on.
     *  @param value points to nonzero: any piece of an Annex B byte stream, cut
     *         anywhere; each access unit it completes is decoded (as with key
     *         270) and every picture that comes out is delivered, so a call may
     *         deliver several or none. A unit takes the frame tag and key-261
     *         value of the call that passed its first byte. The drain first
     *         decodes the last unit. A unit longer than a picture of the
     *         capacity can need (15 bytes per luma sample and 16 MiB) is
     *         refused (0x2C). 0, the default: one access unit per Decode.
     *  @return 1. */
    H265DEC_KEY_BYTE_STREAM = 271,
    /** Writes, in any state, the format of the pictures from the next Open on.
     *  @param value points to nonzero: each picture in its source's own
     *         format: Y, then Cb and Cr at the source's chroma size (none for
     *         4:0:0), 8-bit samples as bytes, deeper ones as 16-bit
     *         little-endian words holding the sample value; frameSize counts
     *         those bytes, the PlaneHeader's row lengths are in bytes,
     *         PictureInfo tells the format. 0, the default: 8-bit 4:2:0.
     *  @return 1. */
    H265DEC_KEY_NATIVE_FORMAT = 272,
    /** Writes, in any state, where the next Open's decoder writes each picture.
     *  @param value points to nonzero: straight into the frame buffer (after
     *         the PlaneHeader when it is on), converted there when its source
     *         is not 8-bit 4:2:0: one copy out of the decoder instead of two,
     *         and no plane block. 0, the default: the picture passes through
     *         the plane block.
     *  @return 1. */
    H265DEC_KEY_ONE_COPY = 273,
    /** Writes, in any state and at once, where libavcodec's messages about
     *  this object's decoder go; by default nowhere. Their errors count as
     *  damage either way.
     *  @param value points to a MessageSettings (cast to int32_t*): each
     *         message at its level or a more severe one goes to its callback,
     *         on the thread that logged it (see MessageCallback); a null
     *         callback stops them, and none is made after Control returns.
     *  @return 1. */
    H265DEC_KEY_MESSAGE_CALLBACK = 274
};

/** The major version of this header (key 266 gives the module's). */
#define H265DEC_VERSION_MAJOR 0
/** The minor version of this header. */
#define H265DEC_VERSION_MINOR 2
/** The patch version of this header. */
#define H265DEC_VERSION_PATCH 0

/** The least and default capacity of key 259, in luma samples: 2560x1600, the
 *  capacity of a host that never sets it. */
#define H265DEC_CAPACITY_DEFAULT 4096000
/** The largest capacity of key 259: 8192x4352, the largest picture of any level. */
#define H265DEC_CAPACITY_MAX 35651584

/** Key 262's value for a picture whose access unit was given none. */
#define H265DEC_VALUE_UNSET INT64_MIN

/** The thread modes of key 257. */
enum {
    H265DEC_THREAD_MODE_LOW_DELAY = 0, /**< slice threads only; the default */
    H265DEC_THREAD_MODE_THROUGHPUT = 1 /**< frame threads too */
};

/** The levels of key 274's messages, libavutil's: the lower, the more severe. */
enum {
    H265DEC_LOG_PANIC = 0,    /**< the process is about to fail */
    H265DEC_LOG_FATAL = 8,    /**< the decoder cannot go on */
    H265DEC_LOG_ERROR = 16,   /**< damage in the stream, counted as such (0x2031) */
    H265DEC_LOG_WARNING = 24, /**< something odd the decoder went past */
    H265DEC_LOG_INFO = 32,    /**< what libavcodec's own programs show by default */
    H265DEC_LOG_VERBOSE = 40, /**< more detail */
    H265DEC_LOG_DEBUG = 48,   /**< for libavcodec's developers */
    H265DEC_LOG_TRACE = 56    /**< the most detail */
};

/** Error codes, OR-ed into the error word (key 44) and listed by key 269. */
enum {
    H265DEC_ERROR_SIZE_CHANGE = 0x2A,       /**< a sequence header changed the picture size,
                                                 picture-buffer count or reorder depth */
    H265DEC_ERROR_NO_MEMORY = 0x2B,         /**< the module could not obtain a buffer */
    H265DEC_ERROR_PICTURE_TOO_LARGE = 0x2C, /**< a picture above the capacity (key 259), or a coded
                                                 picture above twice it, or an access unit of
                                                 byte-stream input longer than a picture of
                                                 the capacity can need */
    H265DEC_ERROR_REFUSED_IN_CALLBACK = 0x2D, /**< Open, Close, Decode or a drain called from a
                                                 frame callback of a drain or of the delivery
                                                 before a recovery (key 265), or from a message
                                                 callback (key 274): refused, nothing changed */
    H265DEC_ERROR_ENGINE = 0x2000,          /**< class bit of the decoding engine's codes;
                                                 alone: core count outside 1..8 */
    H265DEC_ERROR_FATAL = 0x4000,           /**< class bit: the decoder could not go on */
    H265DEC_ERROR_NULL_HANDLE = 0x2015,     /**< request on a closed object */
    H265DEC_ERROR_BAD_HANDLE = 0x2016,      /**< request with an invalid decoder handle */
    H265DEC_ERROR_NO_INSTANCE = 0x2017,     /**< request without a decoder instance */
    H265DEC_ERROR_NO_BUFFERS = 0x201B,      /**< no output buffers: no sequence header seen yet */
    H265DEC_ERROR_NULL_BUFFER = 0x201C,     /**< null output buffers */
    H265DEC_ERROR_EMPTY_BUFFER = 0x201D,    /**< empty output buffers */
    H265DEC_ERROR_NULL_DATA = 0x201E,       /**< Decode with null data */
    H265DEC_ERROR_SHORT_DATA = 0x2027,      /**< an access unit of 4 bytes or fewer */
    H265DEC_ERROR_BUFFERS_TOO_SMALL = 0x2028, /**< output buffers laid out for another sequence */
    H265DEC_ERROR_RECORD_SIZE = 0x2029,     /**< a request or result record of the wrong size */
    H265DEC_ERROR_BAD_PARAMETER_SET = 0x2030, /**< a malformed VPS, SPS or PPS */
    H265DEC_ERROR_DAMAGED_STREAM = 0x2031,  /**< the decoder reported damage in the picture data */
    H265DEC_ERROR_UNSUPPORTED = 0x2032,     /**< a stream feature the decoder cannot handle */
    H265DEC_ERROR_BAD_COMMAND = 0x2033,     /**< unknown command class or sub-command */
    H265DEC_ERROR_ENGINE_NO_MEMORY = 0x402B /**< the decoding engine ran out of memory */
};

/** Sixteen 32-bit words passed to VCodec::Open by value; only coreCount (word
 *  14, byte offset 56) is read. */
struct OpenSettings {
    int32_t reserved0[14]; /**< not read */
    int32_t coreCount;     /**< cores the decoder may use: above 1 enables threads, at most 8 */
    int32_t reserved15;    /**< not read */
};

/** Six words filled by VCodec::GetRecommendedSettings. */
struct RecommendedSettings {
    int32_t width;  /**< 1280, or 2000 on the strongest class of machine */
    int32_t height; /**< 720, or 2000 */
    int32_t word3;  /**< 90000 */
    int32_t word4;  /**< 15 */
    int32_t word5;  /**< 0 */
    int32_t word6;  /**< 4 on the weakest class of machine, else 6 */
};

/** Optional 64-byte header at the start of the frame buffer (Control key 26).
 *  Words 0-2 locate the planes: their addresses on 32-bit targets, their byte
 *  offsets from the start of the frame buffer on 64-bit targets. */
struct PlaneHeader {
    uint32_t yPlane;    /**< the Y plane */
    uint32_t uPlane;    /**< the U plane */
    uint32_t vPlane;    /**< the V plane */
    int32_t yRowLength; /**< width (with key 272: a row's bytes) */
    int32_t uRowLength; /**< width / 2 (with key 272: a chroma row's bytes, 0 for 4:0:0) */
    int32_t vRowLength; /**< width / 2 (the same) */
    int32_t width;      /**< of the picture */
    int32_t height;     /**< of the picture */
    int32_t word8;      /**< 0 */
    int32_t word9;      /**< 1 */
    uint8_t unused[24]; /**< bytes 40-63, not written */
};

/** PictureInfo::hashCheck: the decoded picture hash that the picture's access
 *  unit carried, compared with the decoded picture. */
enum {
    H265DEC_HASH_NONE = 0,      /**< no hash for this picture */
    H265DEC_HASH_MATCHED = 1,   /**< the picture is what its hash says */
    H265DEC_HASH_MISMATCHED = 2 /**< the picture differs from its hash */
};

/** PictureInfo::damaged. Both are nonzero: a host that tests damaged != 0
 *  sees every damaged picture. */
enum {
    H265DEC_DAMAGED_ITSELF = 1,      /**< damage in the picture's own data: reported by the
                                          decoder (0x2031 in the codes of the call that decoded
                                          it), a slice cut short or missing, a hash that
                                          differs */
    H265DEC_DAMAGED_BY_REFERENCE = 2 /**< its own data is whole, but a picture it is predicted
                                          from is damaged (itself or by reference in turn);
                                          an IRAP picture ends the chain. No code of its own:
                                          the damaged picture had one */
};

/** PictureInfo::colourRange. */
enum {
    H265DEC_RANGE_LIMITED = 0, /**< also when the stream says nothing */
    H265DEC_RANGE_FULL = 1     /**< video_full_range_flag 1 */
};

/** The facts of one delivered picture (Control key 264). The host sets size
 *  to sizeof(PictureInfo); the module fills as many bytes as both it and the
 *  host know, at least H265DEC_PICTURE_INFO_MIN_SIZE, and stores that number in
 *  size. Later versions only add fields at the end, so a host built against an
 *  older header keeps working, and one built against a newer header sees from
 *  size which fields an older module filled. The code values of the colour
 *  fields, the chroma location and pic_struct are those of the H.265 VUI and
 *  SEI syntax. The 64-bit value sits at a multiple of 8 bytes and the size is
 *  one too, so that 32-bit compilers that align 64-bit fields to 4 bytes lay it
 *  out alike. */
struct PictureInfo {
    uint32_t size;              /**< set by the host, see above */
    int32_t width;              /**< of the delivered picture, as keys 15 and 16 */
    int32_t height;             /**< of the delivered picture */
    int32_t sarWidth;           /**< sample aspect ratio; 0:0 when the stream gives none */
    int32_t sarHeight;          /**< see sarWidth */
    uint32_t frameRateNum;      /**< pictures per second, frameRateNum / frameRateDen, from
                                     the VUI timing information (time_scale /
                                     num_units_in_tick, reduced); 0 / 0 when the stream gives
                                     none */
    uint32_t frameRateDen;      /**< see frameRateNum */
    int32_t colourRange;        /**< H265DEC_RANGE_* (video_full_range_flag) */
    int32_t colourPrimaries;    /**< colour_primaries; 2 (unspecified) when not given */
    int32_t transferCharacteristics; /**< transfer_characteristics; 2 when not given */
    int32_t matrixCoefficients; /**< matrix_coeffs; 2 when not given */
    int32_t chromaSampleLocation; /**< chroma_sample_loc_type_top_field of a 4:2:0 source, 0
                                       when not given; -1 for other sources */
    int32_t picStruct;          /**< from the picture timing SEI: 1 a top field, 2 a bottom
                                     field (pic_struct 1, 9, 11 / 2, 10, 12); 0 a frame, also
                                     when the stream sends none */
    int32_t bitDepthLuma;       /**< of the coded source, before the conversion to 8 bits */
    int32_t bitDepthChroma;     /**< of the coded source's chroma */
    int32_t chromaFormat;       /**< chroma_format_idc of the source: 0 4:0:0, 1 4:2:0,
                                     2 4:2:2, 3 4:4:4 */
    int32_t irap;               /**< 1 for an IRAP picture (IDR, CRA, BLA), else 0 */
    int32_t damaged;            /**< H265DEC_DAMAGED_*, 0 when no damage is known */
    int64_t value;              /**< as key 262 */
    int32_t hashCheck;          /**< H265DEC_HASH_*: NONE unless key 268 is on */
    int32_t hashKind;           /**< with key 268 on, the hash the unit carried: 0 none, 1
                                     MD5, 2 CRC, 3 checksum (hash_type + 1) */
    uint32_t reserved[10];      /**< written as 0 */
};

/** The size of the first version of PictureInfo, 128 bytes: key 264 refuses
 *  smaller records. */
#define H265DEC_PICTURE_INFO_MIN_SIZE 128

/** The most codes a CallCodes holds. */
#define H265DEC_CALL_CODES_MAX 15
/** The codes of the most recent Open, Close, Decode or drain (Control key
 *  269), the same as key 263 gives OR-ed together: each code once, in the
 *  order the call met them, those of calls made from inside its frame
 *  callback after its own. Codes are numbers, not bits: 0x2B is not 0x2A
 *  with a bit added, so a host compares each code with ==. */
struct CallCodes {
    uint32_t count;                          /**< codes in the list, 0 for none */
    uint32_t codes[H265DEC_CALL_CODES_MAX];  /**< the first count are the call's */
};

/** Receives each picture, on the thread of the call that delivers it, before
 *  that call returns.
 *  @param userData what VCodec::SetFrameCallback was given.
 *  @param frameBuffer the packed 8-bit I420 planes (Y: width*height bytes,
 *         then U and V: (width/2)*(height/2) bytes each, the V plane starting
 *         width*height/4 bytes after U), preceded by a PlaneHeader when key 26
 *         enabled it (with key 272: the planes in the source's own
 *         format, see there); the module's, valid until the host's next call
 *         of Decode, Open, Close or release on the object.
 *  @param frameSize width*height*3/2, the header excluded; with key 272 the
 *         planes' bytes.
 *  @param frameTag the tag of the Decode call that delivers the picture (of a
 *         drain: the tag it was given; with byte-stream input: of the call
 *         that passed the unit's first byte).
 *  @param reserved always 0.0f. */
typedef void (H265DEC_CDECL *FrameCallback)(void* userData, uint8_t* frameBuffer,
                                            int32_t frameSize, uint32_t frameTag, float reserved);

/** Receives one message libavcodec logged about the object's decoder (key
 *  274). Unlike every other callback it may run on the decoder's own
 *  threads: on the thread of an Open, Close, Decode, drain or release of the
 *  object while that call runs, on the slice threads of such a call, and
 *  with frame threads (key 257 throughput, coreCount above 1) at any time
 *  while the object is open, also between calls. Calls on several threads may
 *  overlap, so the callback must be thread-safe; it is never made after Close
 *  or release returns, nor after key 274 stopped it. On a decoder's thread it
 *  calls nothing of the module; on the calling thread it may read keys and
 *  write key 274, while Open, Close, Decode and the drain are refused
 *  (H265DEC_ERROR_REFUSED_IN_CALLBACK) and a release takes effect when the
 *  call ends.
 *  @param userData MessageSettings::userData.
 *  @param level the message's level, H265DEC_LOG_*.
 *  @param message one line as libavutil formats it ("[hevc @ address] text"),
 *         without its line end; valid until the callback returns. */
typedef void (H265DEC_CDECL *MessageCallback)(void* userData, int32_t level, const char* message);

/** What key 274 writes. Two addresses, then two words, without padding: 16
 *  bytes where addresses have 32 bits, 24 where they have 64. */
struct MessageSettings {
    MessageCallback callback; /**< receives each message; null: none */
    void* userData;           /**< the callback's first argument */
    int32_t level;            /**< the least severe level passed on, H265DEC_LOG_* (ERROR:
                                   errors and worse) */
    int32_t reserved;         /**< not read */
};

#ifdef __cplusplus

/** The codec interface. The order of the operations is part of the binary
 *  contract: hosts call them by their place in the table. A C host calls the
 *  same table through the C view: (*codec)->Open(codec, settings). */
class VCodec {
public:
#if H265DEC_MSVC_LAYOUT
    /** Slot 0, Microsoft's scalar deleting destructor: destroys the object and,
     *  when bit 0 of flags is set, frees its storage. Hosts call release.
     *  @param flags bit 0: free the storage too. */
    virtual void H265DEC_THISCALL Destroy(unsigned int flags) = 0;
#else
    /** Slot 0 (two slots in this C++ ABI); hosts call release. */
    virtual ~VCodec() {}
#endif

    /** Creates the decoder instance and its buffers; an open object is closed
     *  first. The thread mode (key 257), capacity (259), hash check (268),
     *  header phase (270) and byte-stream input (271) written before take
     *  effect here.
     *  @param settings by value; only coreCount is read.
     *  @return 1 when open afterwards; 0 (closed, empty) when it could not
     *          open, the reason in the error word. */
    virtual int32_t H265DEC_THISCALL Open(OpenSettings settings) = 0;

    /** Deletes the instance and releases every buffer.
     *  @return 1; 0 when not open. */
    virtual int32_t H265DEC_THISCALL Close() = 0;

    /** Gives the codec id.
     *  @param id receives 12.
     *  @return 1; 0 for a null id. */
    virtual int32_t H265DEC_THISCALL GetCodecId(int32_t* id) = 0;

    /** Registers the frame callback. Works in every state.
     *  @param userData comes back as the callback's first argument.
     *  @param frameCallback receives each picture; null: pictures are decoded
     *         and not handed out.
     *  @param callbackParam stored and not used.
     *  @return 1. */
    virtual int32_t H265DEC_THISCALL SetFrameCallback(void* userData, FrameCallback frameCallback,
                                                      uint32_t callbackParam) = 0;

    /** Rates this machine afresh (processor, clock, count) and fills a record
     *  from the class it finds.
     *  @param settings points to the host's pointer to the record to fill.
     *  @param unused not read.
     *  @return 1; 0, nothing written, for a null pointer or record. */
    virtual int32_t H265DEC_THISCALL GetRecommendedSettings(RecommendedSettings** settings,
                                                            uint32_t unused) = 0;

    /** Decodes one Annex B access unit (with key 271: any piece of a byte
     *  stream). Delivers at most one picture, in display order; pictures the
     *  decoder finished together wait for later calls (and the drain), one per
     *  call (keys 270 and 271 change this, see there).
     *  @param data the unit's bytes, start codes included.
     *  @param size their count.
     *  @param frameTag 0 marks a unit that carries the parameter sets (the
     *         first unit after Open must be one); any tag is handed to the
     *         callback with the picture, unchanged.
     *  @param unused not read.
     *  @return 0 when a step failed outright, or when no picture came out
     *          under a fatal code; 1 otherwise. */
    virtual int32_t H265DEC_THISCALL Decode(const uint8_t* data, int32_t size, uint32_t frameTag,
                                            uint32_t unused) = 0;

    /** Reads or writes one value selected by key (the Control keys above).
     *  @param key H265DEC_KEY_*.
     *  @param value what the key reads into or writes from.
     *  @param unused not read.
     *  @return as the key says; 0 for a null value, or for a key the module
     *          does not serve, in which case value is not touched. */
    virtual int32_t H265DEC_THISCALL Control(int32_t key, int32_t* value, uint32_t unused) = 0;

#if H265DEC_MSVC_LAYOUT
protected:
    /* Not virtual, so that it takes no slot: objects go through release. */
    ~VCodec() {}
#endif
};

#else /* C */

/* The C view of the same object: its first word points at the table, so
 *   VCodec* codec;  create(&codec);  (*codec)->Open(codec, settings);
 * calls the same slot as codec->Open(settings) in C++, on 32-bit and 64-bit
 * Windows alike. */
#if defined(_MSC_VER) && defined(_M_IX86)
#error "this compiler has no __thiscall function pointers in C; include the header from C++"
#endif

typedef struct OpenSettings OpenSettings;
typedef struct RecommendedSettings RecommendedSettings;
typedef struct PlaneHeader PlaneHeader;
typedef struct PictureInfo PictureInfo;
typedef struct CallCodes CallCodes;
typedef struct MessageSettings MessageSettings;
typedef const struct VCodecVtbl* VCodec;

/* GCC warns that __thiscall is meant for methods, and honours it. */
#if defined(__GNUC__) && !defined(__clang__) && defined(_WIN32)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
#endif
struct VCodecVtbl {
#if defined(_WIN32)
    void (H265DEC_THISCALL* Destroy)(VCodec* self, unsigned int flags);
#else
    /* GCC's C++ ABI: the complete and the deleting destructor. */
    void (*reservedDestructors[2])(VCodec* self);
#endif
    int32_t (H265DEC_THISCALL* Open)(VCodec* self, OpenSettings settings);
    int32_t (H265DEC_THISCALL* Close)(VCodec* self);
    int32_t (H265DEC_THISCALL* GetCodecId)(VCodec* self, int32_t* id);
    int32_t (H265DEC_THISCALL* SetFrameCallback)(VCodec* self, void* userData,
                                                 FrameCallback frameCallback,
                                                 uint32_t callbackParam);
    int32_t (H265DEC_THISCALL* GetRecommendedSettings)(VCodec* self,
                                                       RecommendedSettings** settings,
                                                       uint32_t unused);
    int32_t (H265DEC_THISCALL* Decode)(VCodec* self, const uint8_t* data, int32_t size,
                                       uint32_t frameTag, uint32_t unused);
    int32_t (H265DEC_THISCALL* Control)(VCodec* self, int32_t key, int32_t* value,
                                        uint32_t unused);
};
#if defined(__GNUC__) && !defined(__clang__) && defined(_WIN32)
#pragma GCC diagnostic pop
#endif

#endif /* __cplusplus */

#ifdef __cplusplus
extern "C" {
#endif
/** Makes a closed codec object.
 *  @param codecOut receives the object (null when no memory is available).
 *  @return the object; null for a null codecOut, which makes none, or when no
 *          memory is available. */
H265DEC_EXPORT VCodec* H265DEC_CDECL create(VCodec** codecOut);

/** Closes the object when open and destroys it.
 *  @param codec from create; null is ignored. */
H265DEC_EXPORT void H265DEC_CDECL release(VCodec* codec);
#ifdef __cplusplus
}
#endif

#endif /* H265DEC_VCODEC_H */
