-- devlink.lua: Wireshark / tshark dissector for the devlink device protocol.
--
--   wireshark -X lua_script:tools/wireshark/devlink.lua capture.pcap
--   tshark -X lua_script:tools/wireshark/devlink.lua -r capture.pcap -Y devlink
--
-- TCP, on port 6688 (preference devlink.tcp_port) and on any other port by
-- heuristics: "$$dc" text units (and the other accepted heads, and a text
-- unit behind an "@@" prefix) with their length, sequence, command, device id
-- and sections; "@@" media units with type, length, time stamp and frame
-- code. Units are reassembled across TCP segments, several to a segment or
-- one over many. UDP: the LAN search (C720) and its answers, on port 7777
-- and by heuristics.
--
-- Units are cut by the rules the library's reassembler uses, so what this
-- shows is what the server sees. Where the server would close the connection
-- (junk before a head, a unit over its size limit, a length of zero or less)
-- or reads a field other than a person would expect, the unit carries expert
-- info; nothing a peer sends makes the dissector fail.

local devlink = Proto("devlink", "devlink device protocol")

-- The library's limits (its reassembler).
local MAX_TEXT_UNIT = 40960        -- a text unit with the junk before it
local MAX_MEDIA_UNIT = 24575999    -- a media unit, head included
local BINARY_LENGTH_SWITCH = 500000
local MAX_SKIPPED = 5              -- junk bytes before a head the server skips
local SEARCH_ANSWER_PORT = 7777

local HEADS = { ["$$dc"] = true, ["88dc"] = true, ["90dc"] = true, ["99dc"] = true, ["$#dc"] = true }

local MEDIA_TYPES = {
  [0x6000] = "link registration answer",
  [0x6002] = "frame acknowledgement",
  [0x6005] = "media heartbeat / PTZ / registration answer",
  [0x6011] = "video frame (00db)",
  [0x6012] = "video frame (00dc)",
  [0x6013] = "audio frame (00wb)",
  [0x6015] = "frame without time stamp (00dh)",
  [0x6101] = "record search result",
  [0x6102] = "file data",
  [0x6105] = "end of session",
  [0x6401] = "talk frame (00dh)",
  [0x6411] = "talk audio (00wb)",
  [0x6501] = "upgrade result",
  [0x6701] = "replay stream description (00di)",
  [0x6702] = "replay frame (00db)",
  [0x6703] = "replay frame (00dc)",
  [0x6704] = "replay frame (00wb)",
  [0x6705] = "replay frame (00wb)",
}

-- The frame code the library hands to the host with a unit of this type,
-- and where the unit's time stamp, channel and the data handed on are (unit
-- offsets).
local FRAME_LAYOUT = {
  [0x6011] = { code = "00db", stamp = 8, data = 16 },
  [0x6012] = { code = "00dc", stamp = 8, data = 16 },
  [0x6013] = { code = "00wb", stamp = 8, data = 16 },
  [0x6411] = { code = "00wb", stamp = 8, data = 16 },
  [0x6015] = { code = "00dh", data = 8 },
  [0x6401] = { code = "00dh", data = 8 },
  [0x6701] = { code = "00di", data = 8 },
  [0x6702] = { code = "00db", stamp = 8, channel = 16, data = 20 },
  [0x6703] = { code = "00dc", stamp = 8, channel = 16, data = 20 },
  [0x6704] = { code = "00wb", stamp = 8, channel = 16, data = 20 },
  [0x6705] = { code = "00wb", stamp = 8, channel = 16, data = 20 },
}

local COMMANDS = {
  V98 = "registration", V99 = "registration", V101 = "registration", V100 = "answer",
  V102 = "live video link registration", V103 = "download link registration",
  V104 = "replay link registration", V105 = "talk link registration",
  V106 = "upgrade link registration", V107 = "capture link registration",
  V108 = "record search link registration", V109 = "heartbeat request", V110 = "V110",
  V114 = "heartbeat with position", V130 = "talk signal", V600 = "serial data",
  C100 = "acknowledgement", C150 = "device control", C152 = "upgrade", C501 = "heartbeat",
  C508 = "live video", C510 = "capture", C517 = "configuration transfer", C550 = "talk",
  C551 = "live video (stream type 2)", C588 = "status request", C600 = "serial data",
  C701 = "record search", C702 = "download", C703 = "replay", C720 = "LAN search",
  C722 = "colour set", C723 = "colour get", C1111 = "PTZ",
}

local function command_name(cmd)
  local name = COMMANDS[cmd]
  if name then return name end
  local letter, number = cmd:match("^([VC])(%d+)$")
  number = tonumber(number)
  if letter == "V" and number and number >= 201 and number <= 275 then return "alarm" end
  return nil
end

local f = {
  kind = ProtoField.string("devlink.kind", "Unit"),
  head = ProtoField.string("devlink.head", "Head"),
  len = ProtoField.uint32("devlink.len", "Body length"),
  len_form = ProtoField.string("devlink.len_form", "Length form"),
  seq = ProtoField.string("devlink.seq", "Sequence"),
  cmd = ProtoField.string("devlink.cmd", "Command"),
  cmd_name = ProtoField.string("devlink.cmd_name", "Meaning"),
  devid = ProtoField.string("devlink.devid", "Device id"),
  time = ProtoField.string("devlink.time", "Time"),
  nsections = ProtoField.uint32("devlink.sections", "Sections"),
  section = ProtoField.string("devlink.section", "Section"),
  media_type = ProtoField.uint16("devlink.media.type", "Media type", base.HEX, MEDIA_TYPES),
  media_len = ProtoField.uint32("devlink.media.len", "Payload length"),
  media_ts = ProtoField.uint64("devlink.media.ts", "Time stamp (us)"),
  media_ts_time = ProtoField.absolute_time("devlink.media.ts_time", "Time stamp", base.UTC),
  media_code = ProtoField.string("devlink.media.code", "Frame code"),
  media_channel = ProtoField.uint32("devlink.media.channel", "Channel (from 0)"),
  media_result = ProtoField.uint16("devlink.media.upgrade_result", "Upgrade result"),
  media_error = ProtoField.uint16("devlink.media.upgrade_error", "Upgrade error code"),
  payload = ProtoField.bytes("devlink.payload", "Data"),
  junk = ProtoField.bytes("devlink.junk", "Bytes before a head"),
  search_version = ProtoField.string("devlink.search.version", "Version"),
  search_channels = ProtoField.string("devlink.search.channelnum", "Channels"),
  search_url = ProtoField.string("devlink.search.configurl", "Configuration URL"),
}
devlink.fields = {}
for _, v in pairs(f) do table.insert(devlink.fields, v) end

local e = {
  junk_skipped = ProtoExpert.new("devlink.junk_skipped", "Bytes before the head (the server skips up to 5)",
    expert.group.PROTOCOL, expert.severity.NOTE),
  junk = ProtoExpert.new("devlink.junk", "No unit head here: the server closes the connection",
    expert.group.MALFORMED, expert.severity.ERROR),
  too_long = ProtoExpert.new("devlink.too_long", "Unit over the size limit: the server closes the connection",
    expert.group.MALFORMED, expert.severity.ERROR),
  bad_length = ProtoExpert.new("devlink.bad_length", "Length of zero or less: the server closes the connection",
    expert.group.MALFORMED, expert.severity.ERROR),
  length_digits = ProtoExpert.new("devlink.length_digits", "Length field is not four decimal digits",
    expert.group.MALFORMED, expert.severity.WARN),
  no_hash = ProtoExpert.new("devlink.no_hash", "Text unit does not end with '#'",
    expert.group.MALFORMED, expert.severity.WARN),
  few_sections = ProtoExpert.new("devlink.few_sections", "Fewer than 5 sections: the server reads no command",
    expert.group.MALFORMED, expert.severity.WARN),
  short_media = ProtoExpert.new("devlink.short_media", "Payload too short for its type",
    expert.group.MALFORMED, expert.severity.WARN),
  truncated = ProtoExpert.new("devlink.truncated", "Unit continues beyond this datagram",
    expert.group.MALFORMED, expert.severity.WARN),
}
devlink.experts = {}
for _, v in pairs(e) do table.insert(devlink.experts, v) end

devlink.prefs.tcp_port = Pref.uint("TCP port", 6688, "The port devices connect to (devlink's listening port)")
devlink.prefs.heuristics = Pref.bool("Look on every port", true,
  "Take TCP connections and UDP datagrams on any port that begin with a unit")

-- ---- Reading -------------------------------------------------------------

-- The library reads each length digit as a signed char minus '0', with no
-- check; so does this.
local function digit_value(b)
  if b > 127 then b = b - 256 end
  return b - 48
end

local function length_digits(tvb, at)
  local v = 0
  for i = 0, 3 do v = v * 10 + digit_value(tvb(at + i, 1):uint()) end
  return v
end

local function digits_ok(tvb, at)
  return tvb(at, 4):string():match("^%d%d%d%d$") ~= nil
end

local function is_head(tvb, at, avail)
  return avail >= 4 and HEADS[tvb(at, 4):string()] == true
end

-- A plausible unit start for the heuristics and for finding the next unit
-- after junk: a head with four digits, or "@@" with a known media type.
local function plausible_start(tvb, at, avail)
  if avail >= 8 and is_head(tvb, at, avail) then return digits_ok(tvb, at + 4) end
  if avail >= 8 and tvb(at, 2):string() == "@@" then
    if tvb(at + 2, 4):string() == "$$dc" then return avail >= 10 and digits_ok(tvb, at + 6) end
    return MEDIA_TYPES[tvb(at + 2, 2):le_uint()] ~= nil
  end
  return false
end

-- The first offset from `from` on at which something like a unit begins;
-- `n` when none does. Candidates come from string searches, so a long run of
-- junk costs little.
local function next_start(tvb, from, n)
  if from >= n then return n end
  local raw = tvb:raw(from, n - from)
  local i = 1
  while true do
    local a = raw:find("@@", i, true)
    local d = raw:find("dc", i + 2, true)
    local p = a
    if d and (not p or d - 2 < p) then p = d - 2 end
    if not p then return n end
    local off = from + p - 1
    if plausible_start(tvb, off, n - off) then return off end
    i = p + 1
  end
end

-- How the server would cut the unit at `at`, `avail` bytes on. Returns a
-- table: { more = true } when the head is not all there yet; { fatal =
-- expert, skip = s, text = t } when the server closes the connection; else
-- the unit's layout (its length may exceed `avail`).
local function cut(tvb, at, avail)
  if avail < 8 then return { more = true } end
  if tvb(at, 2):string() == "@@" then
    if tvb(at + 2, 4):string() == "$$dc" then
      if avail < 10 then return { more = true } end
      local n = length_digits(tvb, at + 6) + 11
      if n <= 0 then return { fatal = e.bad_length, skip = 0, text = "length field gives " .. n .. " bytes" } end
      return { kind = "text after @@", skip = 0, head = 2, total = n, len = n - 11, digits = at + 6 }
    end
    local n = tvb(at + 4, 4):le_uint() + 8
    if n > MAX_MEDIA_UNIT then
      return { fatal = e.too_long, skip = 0, text = "media unit of " .. n .. " bytes (limit " .. MAX_MEDIA_UNIT .. ")" }
    end
    return { kind = "media", skip = 0, total = n, len = n - 8 }
  end
  local head = nil
  for h = 0, math.min(MAX_SKIPPED, avail - 4) do
    if is_head(tvb, at + h, avail - h) then head = h; break end
  end
  if head == nil then
    if avail < 9 then return { more = true } end
    return { fatal = e.junk, skip = 0, text = "no head in the first 6 bytes" }
  end
  if avail < head + 8 then return { more = true } end
  local total = length_digits(tvb, at + head + 4) + 9
  local binary = false
  if total < 0 or total > BINARY_LENGTH_SWITCH then
    total = tvb(at + head + 4, 4):le_uint() + 8
    binary = true
  end
  if total <= 0 then return { fatal = e.bad_length, skip = head, text = "length field gives " .. total .. " bytes" } end
  if head + total > MAX_TEXT_UNIT then
    return { fatal = e.too_long, skip = head,
             text = "text unit of " .. (head + total) .. " bytes (limit " .. MAX_TEXT_UNIT .. ")" }
  end
  return { kind = "text", skip = head, head = 0, total = total, len = binary and total - 8 or total - 9,
           binary = binary, digits = at + head + 4 }
end

-- ---- Showing -------------------------------------------------------------

local function add_junk(tvb, tree, at, n, ex, text)
  if n <= 0 then return end
  local item = tree:add(devlink, tvb(at, n))
  item:add(f.junk, tvb(at, n))
  item:append_text(", " .. n .. " bytes before a head")
  item:add_proto_expert_info(ex, text)
end

-- Sections of the text from `from` (the head) to `to` (exclusive): tvb
-- ranges, split at each ',' as the library splits them.
local function split_sections(tvb, from, to)
  local s = tvb(from, to - from):raw()
  local out = {}
  local start = 1
  while true do
    local comma = s:find(",", start, true)
    if not comma then
      table.insert(out, { from + start - 1, #s - start + 1 })
      break
    end
    table.insert(out, { from + start - 1, comma - start })
    start = comma + 1
  end
  return out, s
end

local function section_text(tvb, sec, last)
  if sec[2] <= 0 then return "" end
  local t = tvb(sec[1], sec[2]):string()
  if last then t = t:gsub("#$", "") end
  return t
end

-- An empty section has no bytes to point at.
local function add_section_field(tvb, tree, field, sec, text)
  if sec[2] > 0 then return tree:add(field, tvb(sec[1], sec[2]), text) end
  return tree:add(field, text)
end

local function show_text(tvb, pinfo, tree, at, u, udp)
  local start = at + u.skip
  local item = tree:add(devlink, tvb(start, u.total))
  item:add(f.kind, u.kind)
  local h = start + u.head
  item:add(f.head, tvb(h, 4))
  local len_item = item:add(f.len, tvb(u.digits, 4), u.len)
  if u.binary then
    item:add(f.len_form, "binary (32-bit little-endian)")
  elseif not digits_ok(tvb, u.digits) then
    len_item:add_proto_expert_info(e.length_digits)
  end
  local secs, raw = split_sections(tvb, h, start + u.total)
  item:add(f.nsections, #secs)
  local last = raw:sub(-1)
  if last ~= "#" then item:add_proto_expert_info(e.no_hash) end
  local cmd, devid = "", ""
  if #secs >= 5 then
    local seq = section_text(tvb, secs[2], #secs == 2)
    cmd = section_text(tvb, secs[3], #secs == 3)
    devid = section_text(tvb, secs[4], #secs == 4)
    add_section_field(tvb, item, f.seq, secs[2], seq)
    local ci = add_section_field(tvb, item, f.cmd, secs[3], cmd)
    local name = command_name(cmd)
    if name then ci:append_text(" (" .. name .. ")"); item:add(f.cmd_name, name):set_generated() end
    add_section_field(tvb, item, f.devid, secs[4], devid)
    if #secs >= 6 then add_section_field(tvb, item, f.time, secs[6], section_text(tvb, secs[6], #secs == 6)) end
  else
    item:add_proto_expert_info(e.few_sections, "Fewer than 5 sections (" .. #secs .. "): the server reads no command")
  end
  if udp and #secs >= 47 then
    item:add(f.search_version, section_text(tvb, secs[30], false))
    item:add(f.search_channels, section_text(tvb, secs[35], false))
    item:add(f.search_url, section_text(tvb, secs[47], #secs == 47))
  end
  local st = item:add(devlink, tvb(h, start + u.total - h), "Sections")
  for i, sec in ipairs(secs) do
    add_section_field(tvb, st, f.section, sec, section_text(tvb, sec, false)):prepend_text("[" .. (i - 1) .. "] ")
  end
  local label = (cmd ~= "" and cmd or "text") .. (devid ~= "" and (" " .. devid) or "")
  item:append_text(", " .. u.kind .. ": " .. label)
  return label
end

local function show_media(tvb, pinfo, tree, at, u)
  local item = tree:add(devlink, tvb(at, u.total))
  item:add(f.kind, u.kind)
  local typ = tvb(at + 2, 2):le_uint()
  item:add_le(f.media_type, tvb(at + 2, 2))
  item:add_le(f.media_len, tvb(at + 4, 4))
  local label = string.format("@@%04x", typ)
  local layout = FRAME_LAYOUT[typ]
  local data_at = 8
  if layout then
    item:add(f.media_code, layout.code):set_generated()
    label = label .. " " .. layout.code
    data_at = layout.data
    if u.total < layout.data then
      item:add_proto_expert_info(e.short_media, "Payload of " .. u.len .. " bytes: too short for its time stamp")
    else
      if layout.stamp then
        local ts = tvb(at + layout.stamp, 8):le_uint64()
        item:add_le(f.media_ts, tvb(at + layout.stamp, 8))
        local us = ts:tonumber()
        local secs = math.floor(us / 1000000)
        item:add(f.media_ts_time, tvb(at + layout.stamp, 8), NSTime.new(secs, (us - secs * 1000000) * 1000))
          :set_generated()
      end
      if layout.channel then item:add_le(f.media_channel, tvb(at + layout.channel, 4)) end
    end
  elseif typ == 0x6501 then
    if u.total >= 12 then
      item:add_le(f.media_result, tvb(at + 8, 2))
      item:add_le(f.media_error, tvb(at + 10, 2))
    else
      item:add_proto_expert_info(e.short_media, "Payload of " .. u.len .. " bytes: too short for an upgrade result")
    end
  elseif typ == 0x6101 and u.total >= 16 then
    local endmark = tvb(at + 8, 2):le_uint() == 0 and tvb(at + 14, 1):uint() == 0
    item:add(f.media_code, endmark and "lste" or "flst"):set_generated()
  end
  if u.total > data_at then item:add(f.payload, tvb(at + data_at, u.total - data_at)) end
  item:append_text(", media: " .. label .. (MEDIA_TYPES[typ] and (" (" .. MEDIA_TYPES[typ] .. ")") or ""))
  return label
end

-- The info column's text as this dissector last wrote it, by frame.
local info_written = {}
function devlink.init()
  info_written = {}
end

-- Dissects what the tvb holds from offset 0. TCP: asks for more bytes when a
-- unit is incomplete. UDP: a datagram is shown as it is.
local function dissect(tvb, pinfo, tree, udp)
  local n = tvb:len()
  local at = 0
  local labels = {}
  local function finish()
    pinfo.cols.protocol = "devlink"
    if #labels == 0 then return end
    -- TCP calls again for what follows a reassembled unit in the same frame:
    -- that call adds to what the first one wrote.
    local text = table.concat(labels, ", ")
    local before = info_written[pinfo.number]
    if before ~= nil and tostring(pinfo.cols.info) == before then
      pinfo.cols.info:append(", " .. text)
      text = before .. ", " .. text
    else
      pinfo.cols.info = text
    end
    info_written[pinfo.number] = text
  end
  while at < n do
    local u = cut(tvb, at, n - at)
    if u.more then
      if udp then
        local item = tree:add(devlink, tvb(at, n - at))
        item:add_proto_expert_info(e.truncated)
        break
      end
      pinfo.desegment_offset = at
      pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
      finish()
      return n
    end
    if u.fatal then
      add_junk(tvb, tree, at, u.skip, e.junk_skipped, "Bytes before the head (the server skips up to 5)")
      at = at + u.skip
      -- What the server gives up on, up to the next thing that looks like a
      -- unit (a capture may go on after the server has closed).
      local next_at = next_start(tvb, at + 1, n)
      local item = tree:add(devlink, tvb(at, next_at - at))
      item:add(f.kind, "malformed")
      item:add(f.junk, tvb(at, next_at - at))
      item:append_text(", malformed: " .. (next_at - at) .. " bytes")
      item:add_proto_expert_info(u.fatal, u.fatal == e.junk and "No unit head here: the server closes the connection"
        or (u.text .. ": the server closes the connection"))
      table.insert(labels, "[malformed]")
      at = next_at
    else
      local need = u.skip + u.total
      if n - at < need then
        if udp then
          local item = tree:add(devlink, tvb(at, n - at))
          item:add_proto_expert_info(e.truncated, "Unit of " .. need .. " bytes, " .. (n - at) .. " in this datagram")
          break
        end
        pinfo.desegment_offset = at
        pinfo.desegment_len = need - (n - at)
        finish()
        return n
      end
      if u.skip > 0 then
        add_junk(tvb, tree, at, u.skip, e.junk_skipped, u.skip .. " bytes before the head (the server skips up to 5)")
      end
      if u.kind == "media" then
        table.insert(labels, show_media(tvb, pinfo, tree, at, u))
      else
        table.insert(labels, show_text(tvb, pinfo, tree, at, u, udp))
      end
      at = at + need
    end
  end
  finish()
  return n
end

function devlink.dissector(tvb, pinfo, tree)
  return dissect(tvb, pinfo, tree, false)
end

-- The LAN search runs over UDP: the C720 request and the devices' answers.
local devlink_udp = Proto("devlink_udp", "devlink LAN search")
function devlink_udp.dissector(tvb, pinfo, tree)
  return dissect(tvb, pinfo, tree, true)
end

local function heuristic_tcp(tvb, pinfo, tree)
  if not devlink.prefs.heuristics or not plausible_start(tvb, 0, tvb:len()) then return false end
  pinfo.conversation = devlink
  dissect(tvb, pinfo, tree, false)
  return true
end

local function heuristic_udp(tvb, pinfo, tree)
  if not devlink.prefs.heuristics or not plausible_start(tvb, 0, tvb:len()) or tvb(0, 2):string() == "@@" then return false end
  dissect(tvb, pinfo, tree, true)
  return true
end

local registered_port = 0
local function register_port()
  local t = DissectorTable.get("tcp.port")
  if registered_port ~= 0 then t:remove(registered_port, devlink) end
  registered_port = devlink.prefs.tcp_port
  if registered_port ~= 0 then t:add(registered_port, devlink) end
end

function devlink.prefs_changed()
  if devlink.prefs.tcp_port ~= registered_port then register_port() end
end

register_port()
DissectorTable.get("udp.port"):add(SEARCH_ANSWER_PORT, devlink_udp)
devlink:register_heuristic("tcp", heuristic_tcp)
devlink_udp:register_heuristic("udp", heuristic_udp)
