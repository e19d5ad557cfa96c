"""Counters on aiortc's video receiving path, for telling where pictures are lost, and the
end-of-stream flush its jitter buffer lacks.

install() wraps, without changing what they do, the receiver's NACK and PLI senders, its RTP
handler, the jitter buffer's frame assembly and removals, the NACK generator's bookkeeping and
the H.264 decoder (and counts the decoder's errors in libav's log; those are the process's, not
one receiver's). counters(receiver) reads one receiver's figures.

aiortc's jitter buffer hands on at most one picture per packet that arrives, and a picture only
once a packet of the next one is there; its NACK generator asks again for a missing packet only
when a new gap appears (the endpoint asks again itself). When a NACK or its retransmission is
lost, the pictures behind the gap wait for the repair; once it is repaired they leave one per
arriving packet, no faster than new ones come in while each picture is one packet (a still
screen). That queue never shrinks, and when the stream ends it is never decoded:
flush(receiver) hands it on.
"""
import collections
import logging
import threading

import av.logging

from aiortc.codecs import h264, is_rtx
from aiortc.jitterbuffer import JitterBuffer, JitterFrame
from aiortc.rtcrtpreceiver import NackGenerator, RTCRtpReceiver

NAL_FU_A = 28
NAL_IDR = 5

errors = collections.Counter()


def _counts(obj):
    c = obj.__dict__.get("_vostrel_counts")
    if c is None:
        c = obj.__dict__["_vostrel_counts"] = collections.Counter()
    return c


def count(obj, name):
    _counts(obj)[name] += 1


def _starts_picture(packet):
    """Whether the RTP packet holds the first bytes of a NAL unit (not a middle fragment)."""
    p = packet.payload
    return len(p) >= 2 and ((p[0] & 0x1F) != NAL_FU_A or bool(p[1] & 0x80))


def _nal_types(annexb):
    out, i = set(), 0
    while True:
        i = annexb.find(b"\x00\x00\x01", i)
        if i < 0 or i + 3 >= len(annexb):
            return out
        out.add(annexb[i + 3] & 0x1F)
        i += 3


class _DecoderErrors(logging.Handler):
    def emit(self, record):
        if record.name == "libav.h264" and record.levelno >= logging.ERROR:
            errors["decoder_errors"] += 1


def _account(jb, origin, first, frame, counter):
    """Counts a picture handed on from origin, first its first packet."""
    c = _counts(jb)
    c[counter] += 1
    last = jb.__dict__.get("_vostrel_last")
    hole = last is not None and (last + 1) & 0xFFFF != origin
    jb._vostrel_last = (jb._origin - 1) & 0xFFFF
    idr = NAL_IDR in _nal_types(frame.data)
    if idr:
        c["idr_out"] += 1
        jb._vostrel_broken = False
    if hole or first is None or not _starts_picture(first):
        c["holes"] += 1
        if not idr:
            jb._vostrel_broken = True
    if jb.__dict__.get("_vostrel_broken"):
        c["frames_broken"] += 1


def install():
    av.logging.set_level(av.logging.ERROR)
    logging.getLogger("libav").addHandler(_DecoderErrors())

    send_nack = RTCRtpReceiver._send_rtcp_nack
    send_pli = RTCRtpReceiver._send_rtcp_pli
    handle_rtp = RTCRtpReceiver._handle_rtp_packet

    async def _send_rtcp_nack(self, media_ssrc, lost):
        self._vostrel_media_ssrc = media_ssrc  # for asking again (the endpoint)
        c = _counts(self)
        c["nacks_sent"] += 1
        c["nacked_seqs"] += len(lost)
        await send_nack(self, media_ssrc, lost)

    async def _send_rtcp_pli(self, media_ssrc):
        _counts(self)["plis_sent"] += 1
        await send_pli(self, media_ssrc)

    async def _handle_rtp_packet(self, packet, arrival_time_ms):
        c = _counts(self)
        codec = self._RTCRtpReceiver__codecs.get(packet.payload_type)
        c["rtx_received" if codec is not None and is_rtx(codec) else "rtp_received"] += 1
        # Each receiver decodes on a thread of its own: its counters are the decoder's.
        if "_vostrel_decoder" not in self.__dict__:
            self._vostrel_decoder = self._RTCRtpReceiver__decoder_thread
        await handle_rtp(self, packet, arrival_time_ms)

    RTCRtpReceiver._send_rtcp_nack = _send_rtcp_nack
    RTCRtpReceiver._send_rtcp_pli = _send_rtcp_pli
    RTCRtpReceiver._handle_rtp_packet = _handle_rtp_packet

    # The NACK generator forgets a missing packet RTP_HISTORY_SIZE packets behind the newest:
    # after that no NACK names it again.
    truncate = NackGenerator.truncate

    def _truncate(self):
        before = set(self.missing)
        truncate(self)
        _counts(self)["nack_given_up"] += len(before - self.missing)

    NackGenerator.truncate = _truncate

    # Frames leave the buffer in sequence order only; a frame is "broken" when packets were
    # skipped since the last frame handed on (a removal, or a reset) or it starts mid-picture,
    # and every frame after it stays broken until the next IDR picture.
    remove_frame = JitterBuffer._remove_frame
    smart_remove = JitterBuffer.smart_remove
    add = JitterBuffer.add

    def _remove_frame(self, sequence_number):
        origin = self._origin
        first = self._packets[origin % self._capacity] if origin is not None else None
        frame = remove_frame(self, sequence_number)
        if frame is not None:
            _account(self, origin, first, frame, "frames_out")
        return frame

    def _smart_remove(self, count):
        c = _counts(self)
        c["smart_removes"] += 1
        times = set()
        for i in range(self._capacity):
            p = self._packets[(self._origin + i) % self._capacity]
            if p is not None:
                times.add(p.timestamp)
        present = sum(1 for p in self._packets if p is not None)
        r = smart_remove(self, count)
        left = set(p.timestamp for p in self._packets if p is not None)
        c["packets_removed"] += present - sum(1 for p in self._packets if p is not None)
        c["pictures_removed"] += len(times - left)
        return r

    def _add(self, packet):
        c = _counts(self)
        c["packets_in"] += 1
        pli, frame = add(self, packet)
        if pli:
            c["pli_flags"] += 1
        return pli, frame

    JitterBuffer._remove_frame = _remove_frame
    JitterBuffer.smart_remove = _smart_remove
    JitterBuffer.add = _add

    decode = h264.H264Decoder.decode

    def _decode(self, encoded_frame):
        c = _counts(threading.current_thread())
        c["decoder_in"] += 1
        frames = decode(self, encoded_frame)
        c["decoder_out"] += len(frames)
        if not frames:
            c["decoder_empty"] += 1
        c["decoder_done"] += 1
        return frames

    h264.H264Decoder.decode = _decode


def held(jb):
    """The pictures still in the buffer: all of them, and those whole in sequence from its origin."""
    if jb._origin is None:
        return {}
    times = set(p.timestamp for p in jb._packets if p is not None)
    return {"jitter_held_pictures": len(times), "jitter_held_complete": len(_complete(jb))}


def _complete(jb):
    """The pictures held whole in sequence from the origin, each as its packets: a picture is
    whole once a packet of another follows it, or its last packet has the marker."""
    out, packets = [], []
    for i in range(jb._capacity + 1):
        p = jb._packets[(jb._origin + i) % jb._capacity] if i < jb._capacity else None
        if packets and (p is None or p.timestamp != packets[0].timestamp):
            if p is None and not packets[-1].marker:
                break
            out.append(packets)
            packets = []
        if p is None:
            break
        packets.append(p)
    return out


def flush(receiver):
    """Hands the whole pictures the jitter buffer still holds to the decoder, as the end of the
    stream allows; the count handed on."""
    jb = receiver.__dict__.get("_RTCRtpReceiver__jitter_buffer")
    queue = receiver.__dict__.get("_RTCRtpReceiver__decoder_queue")
    if jb is None or jb._origin is None or queue is None or not receiver._RTCRtpReceiver__decoder_thread:
        return 0
    codecs = receiver._RTCRtpReceiver__codecs
    mapper = receiver._RTCRtpReceiver__timestamp_mapper
    n = 0
    for packets in _complete(jb):
        codec = codecs.get(packets[0].payload_type)
        if codec is None:
            break
        origin = jb._origin
        frame = JitterFrame(data=b"".join(x._data for x in packets), timestamp=packets[0].timestamp)
        jb.remove(len(packets))
        _account(jb, origin, packets[0], frame, "frames_flushed")
        frame.timestamp = mapper.map(frame.timestamp)
        queue.put((codec, frame))
        n += 1
    return n


def counters(receiver):
    out = dict(_counts(receiver))
    jb = receiver.__dict__.get("_RTCRtpReceiver__jitter_buffer")
    if jb is not None:
        out.update({"jitter_" + k: v for k, v in _counts(jb).items()})
        out.update(held(jb))
    ng = receiver.__dict__.get("_RTCRtpReceiver__nack_generator")
    if ng is not None:
        out.update(_counts(ng))
        out["nack_missing_now"] = len(ng.missing)
    thread = receiver.__dict__.get("_vostrel_decoder")
    if thread is not None:
        out.update(_counts(thread))
    out.update(errors)
    return out
