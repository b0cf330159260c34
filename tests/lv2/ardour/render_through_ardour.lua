-- Renders a mono WAV file through an LV2 plug-in on a track of a real Ardour 7 session, headless,
-- and exports the session range; a second run loads the saved session and exports it again.
-- render_through_ardour.sh drives both runs (it creates the session with a mono master bus and
-- keeps Ardour's configuration in a folder of its own):
--
--   ardour7-lua render_through_ardour.lua build SESSION_DIR INPUT.wav OUTPUT.wav URI|- [SETTING ...]
--   ardour7-lua render_through_ardour.lua reload SESSION_DIR OUTPUT.wav
--
-- SETTING is SYMBOL=VALUE (an LV2 port symbol) or #INDEX=VALUE (an LV2 port index); `-` as URI
-- means no plug-in. Every step prints one line "harness: ..."; a failure prints
-- "harness: FAILED ..." and ends the script with an error; the last line of a run that succeeded
-- is "harness: done". Each run opens the session once: ardour7-lua 7.3 deadlocks closing a second
-- session in one process (Session::destroy joins the dummy backend's process threads while the
-- graph's main thread waits on its semaphore).
--
-- What keeps the path exact: the master bus is mono like the track, so no panner sits anywhere
-- (a mono track into a stereo master would go through the 1-in-2-out panner and its pan law);
-- the region has its fades, envelope and gain switched off; the export format is 32-bit float
-- WAV at the session rate with no dither, normalisation, trimming or added silence; the session
-- runs at the input's rate, so nothing is resampled.

local mode = arg[1]
local session_dir, input_wav, output_wav, uri
local settings = {}
if mode == "build" then
  session_dir, input_wav, output_wav, uri = arg[2], arg[3], arg[4], arg[5]
  for k = 6, #arg do settings[#settings + 1] = arg[k] end
elseif mode == "reload" then
  session_dir, output_wav = arg[2], arg[3]
end

local function say(text)
  io.stdout:write("harness: " .. text .. "\n")
  io.stdout:flush()
end
local function fail(text)
  say("FAILED " .. text)
  error(text, 0)
end

if not (session_dir and output_wav and (mode == "reload" or (input_wav and uri))) then
  fail("usage: render_through_ardour.lua build SESSION_DIR INPUT.wav OUTPUT.wav URI|- " ..
       "[SYMBOL=VALUE|#INDEX=VALUE ...] | reload SESSION_DIR OUTPUT.wav")
end
local session_name = session_dir:match("([^/]+)/*$")

-- --- files -------------------------------------------------------------------------------------

local function read_file(path)
  local file = io.open(path, "rb")
  if not file then fail("cannot read " .. path) end
  local text = file:read("a")
  file:close()
  return text
end

local function write_file(path, text)
  local file = io.open(path, "wb")
  if not file then fail("cannot write " .. path) end
  file:write(text)
  file:close()
end

-- Rate, channels and frames of a RIFF/WAVE file (any sample format libsndfile reads).
local function wav_info(bytes)
  if bytes:sub(1, 4) ~= "RIFF" or bytes:sub(9, 12) ~= "WAVE" then fail(input_wav .. " is not a WAV file") end
  local at, rate, channels, frame_bytes, frames = 13, nil, nil, nil, nil
  while at + 8 <= #bytes do
    local id, size = bytes:sub(at, at + 3), string.unpack("<I4", bytes, at + 4)
    if id == "fmt " then
      channels, rate = string.unpack("<I2I4", bytes, at + 10)
      frame_bytes = string.unpack("<I2", bytes, at + 20)
    elseif id == "data" then
      frames = size // frame_bytes
    end
    at = at + 8 + size + size % 2
  end
  if not (rate and frames) then fail(input_wav .. ": no fmt or data chunk") end
  return rate, channels, frames
end

-- The input, or in a reload the session's copy of it.
local input_copy = session_dir .. "/interchange/" .. session_name .. "/audiofiles/harness-input.wav"
local input_bytes = read_file(input_wav or input_copy)
local rate, channels, frames = wav_info(input_bytes)
if channels ~= 1 then fail((input_wav or input_copy) .. " has " .. channels .. " channels; the harness takes mono files") end
if frames == 0 then fail((input_wav or input_copy) .. " has no frames") end
say(string.format("input %s: %d frames at %d Hz", input_wav or input_copy, frames, rate))

-- --- the export format -------------------------------------------------------------------------

-- A format and a preset of our own in Ardour's user configuration (the driver points that at a
-- folder of the run): 32-bit float WAV at the session rate, nothing added or changed.
local format_id = "5a0b7c1e-2f64-4d38-9e51-0c7a3d2b9f10"
local preset_id = "8c3e1d52-7a90-4b6f-a2d4-61f05e9c3b27"
local function write_export_files()
  local folder = ARDOUR.user_config_directory(-1) .. "/export"
  os.execute("mkdir -p '" .. folder .. "'")
  write_file(folder .. "/harness-float.format", [[<?xml version="1.0" encoding="UTF-8"?>
<ExportFormatSpecification name="harness float" id="]] .. format_id .. [[" with-cue="false" with-toc="false" with-mp4chaps="false" command="" analyse="false" soundcloud-upload="false">
  <Encoding id="F_WAV" type="T_Sndfile" extension="wav" name="WAV" has-sample-format="true" channel-limit="256"/>
  <SampleRate rate="1"/>
  <SRCQuality quality="SRC_SincBest"/>
  <EncodingOptions>
    <Option name="sample-format" value="SF_Float"/>
    <Option name="dithering" value="D_None"/>
    <Option name="tag-metadata" value="false"/>
    <Option name="tag-support" value="false"/>
    <Option name="broadcast-info" value="false"/>
  </EncodingOptions>
  <Processing>
    <Normalize enabled="false" loudness="no" dbfs="0" lufs="-23" dbtp="-1"/>
    <Silence>
      <Start><Trim enabled="false"/><Add enabled="false"><Duration format="Timecode" hours="0" minutes="0" seconds="0" frames="0"/></Add></Start>
      <End><Trim enabled="false"/><Add enabled="false"><Duration format="Timecode" hours="0" minutes="0" seconds="0" frames="0"/></Add></End>
    </Silence>
  </Processing>
</ExportFormatSpecification>
]])
  write_file(folder .. "/harness-float.preset", [[<?xml version="1.0" encoding="UTF-8"?>
<ExportPreset id="]] .. preset_id .. [[" name="harness float">
  <ExportFormat id="]] .. format_id .. [["/>
  <ExportFilename>
    <Folder relative="1" path="export"/>
    <Field name="label" enabled="0"/>
    <Field name="session" enabled="0"/>
    <Field name="snapshot" enabled="0"/>
    <Field name="timespan" enabled="1"/>
    <Field name="revision" enabled="0"/>
    <Field name="time" enabled="0" value="T_None"/>
    <Field name="date" enabled="0" value="D_None"/>
  </ExportFilename>
</ExportPreset>
]])
end

-- --- the session -------------------------------------------------------------------------------

-- The Lua bindings of ardour7-lua offer no import, so the file goes where Ardour keeps the files
-- it imports (interchange/NAME/audiofiles), and the session file gets the source and one
-- whole-file region over it, as an import would have written them; the region on the track is
-- then made through the Lua API (a copy of the whole-file region, as Ardour does).
local source_id, whole_region_id = "9000001", "9000002"
local function add_input_to_session_file()
  local statefile = session_dir .. "/" .. session_name .. ".ardour"
  local xml = read_file(statefile)
  local file_name = input_copy:match("[^/]+$")
  write_file(input_copy, input_bytes)
  local source = '<Sources>\n    <Source name="' .. file_name .. '" type="audio" flags="" id="' .. source_id ..
      '" captured-for="" take-id="" channel="0" origin="" gain="1"/>\n  </Sources>'
  local region = '<Regions>\n    <Region name="harness-input" muted="0" opaque="1" locked="0" video-locked="0"' ..
      ' automatic="0" whole-file="1" import="1" external="0" sync-marked="0" left-of-split="0"' ..
      ' right-of-split="0" hidden="0" position-locked="0" valid-transients="0" start="0" length="' .. frames ..
      '" position="0" sync-position="0" ancestral-start="0" ancestral-length="0" stretch="1" shift="1"' ..
      ' layering-index="0" envelope-active="0" default-fade-in="0" default-fade-out="0" fade-in-active="0"' ..
      ' fade-out-active="0" scale-amplitude="1" id="' .. whole_region_id .. '" type="audio" first-edit="nothing"' ..
      ' source-0="' .. source_id .. '" master-source-0="' .. source_id .. '" channels="1"/>\n  </Regions>'
  local replaced_sources, replaced_regions
  xml, replaced_sources = xml:gsub("<Sources/>", function() return source end, 1)
  xml, replaced_regions = xml:gsub("<Regions/>", function() return region end, 1)
  if replaced_sources ~= 1 or replaced_regions ~= 1 then fail(statefile .. " is not an empty session") end
  -- New objects must get IDs above ours.
  xml = xml:gsub('id%-counter="(%d+)"', function(counter)
    return 'id-counter="' .. math.max(tonumber(counter), 9000003) .. '"'
  end, 1)
  write_file(statefile, xml)
end

local function open_session()
  local s = load_session(session_dir, session_name)
  if not s then fail("Ardour cannot load the session " .. session_dir) end
  if s:nominal_sample_rate() ~= rate then
    fail(string.format("the session runs at %d Hz, the input at %d Hz", s:nominal_sample_rate(), rate))
  end
  say(string.format("session %s loaded: %d Hz, backend %s, %d-sample cycles", session_dir,
                    s:nominal_sample_rate(), AudioEngine:current_backend_name(), s:get_block_size()))
  return s
end

-- --- plug-in settings --------------------------------------------------------------------------

-- LV2 port symbol -> port index, from lv2info (lilv reads the same bundles Ardour does).
local function port_indexes()
  local indexes = {}
  local pipe = io.popen("lv2info '" .. uri:gsub("'", "") .. "' 2>/dev/null")
  local index
  for line in pipe:lines() do
    local number = line:match("^%s*Port (%d+):")
    if number then index = tonumber(number) end
    local symbol = line:match("^%s*Symbol:%s*(%S+)")
    if symbol and index then indexes[symbol] = index end
  end
  pipe:close()
  return indexes
end

-- The `which` of LuaAPI.set_processor_param for an LV2 port index: the position of the port
-- among the plug-in's parameters (Plugin:nth_parameter maps one to the other).
local function parameter_number(plugin, port)
  for which = 0, plugin:parameter_count() - 1 do
    local index, ok = plugin:nth_parameter(which, false)
    if ok and index == port then return which end
  end
  return nil
end

local function apply_settings(processor)
  local plugin = processor:to_plugininsert():plugin(0)
  local indexes = nil
  for _, setting in ipairs(settings) do
    local name, text = setting:match("^%s*(.-)%s*=%s*(.-)%s*$")
    local value = tonumber(text or "")
    if not name or not value then fail("setting '" .. setting .. "' is not NAME=NUMBER") end
    local port = tonumber(name:match("^#(%d+)$") or "")
    if not port then
      indexes = indexes or port_indexes()
      port = indexes[name]
      if not port then fail("the plug-in has no port with the symbol '" .. name .. "'") end
    end
    local which = parameter_number(plugin, port)
    if not which or not plugin:parameter_is_input(port) then
      fail("port " .. port .. " ('" .. name .. "') is not a control input Ardour shows")
    end
    if not ARDOUR.LuaAPI.set_processor_param(processor, which, value) then
      local descriptor = ARDOUR.ParameterDescriptor()
      local _, refs = plugin:get_parameter_descriptor(port, descriptor)
      local d = refs[2]
      fail(string.format("Ardour refuses %s = %s (port %d, '%s', range %g to %g)", name, text, port,
                         plugin:parameter_label(port), d.lower, d.upper))
    end
    say(string.format("set %s (port %d, '%s') = %.9g", name, port, plugin:parameter_label(port), value))
  end
end

-- Every control input with its value as Ardour holds it: the log compares them across a reload.
local function describe_parameters(processor)
  local plugin = processor:to_plugininsert():plugin(0)
  local values = {}
  for which = 0, plugin:parameter_count() - 1 do
    local port, refs = plugin:nth_parameter(which, false)
    if refs[2] and plugin:parameter_is_input(port) and plugin:parameter_is_control(port) then
      local value = ARDOUR.LuaAPI.get_processor_param(processor, which, false)
      values[#values + 1] = string.format("%d=%.9g", port, value)
    end
  end
  return table.concat(values, " ")
end

-- --- export ------------------------------------------------------------------------------------

local function export_to(s, target)
  local folder = session_dir .. "/export"
  local name = "harness-" .. tostring(math.floor(ARDOUR.LuaAPI.monotonic_time()))
  local export = s:simple_export()
  export:set_name(name)
  export:set_folder(folder)
  export:set_range(0, frames)
  if not export:set_preset(preset_id) then fail("Ardour does not offer the harness's export preset") end
  if not export:check_outputs() then fail("the master bus has no outputs to export") end
  if not export:run_export() then fail("the export failed") end
  local written = folder .. "/" .. name .. ".wav"
  if not os.rename(written, target) then fail("the export wrote no " .. written) end
  say("exported " .. target)
end

-- --- the runs ----------------------------------------------------------------------------------

local function build()
  write_export_files()
  add_input_to_session_file()
  local s = open_session()
  local tracks = s:new_audio_track(1, 1, nil, 1, "harness", ARDOUR.PresentationInfo.max_order,
                                   ARDOUR.TrackMode.Normal, true)
  if tracks:size() ~= 1 then fail("Ardour made no track") end
  local track = tracks:front()
  -- Nothing from the backend's inputs: the track plays its region only. Strict I/O (Ardour's
  -- default for tracks made in its window) keeps the track mono whatever the plug-in's outputs.
  track:input():disconnect_all(nil)
  track:set_strict_io(true)
  track:monitoring_control():set_value(ARDOUR.MonitorChoice.MonitorDisk, PBD.GroupControlDisposition.NoGroup)

  local whole = ARDOUR.RegionFactory.region_by_id(PBD.ID(whole_region_id))
  if whole:isnil() then fail("Ardour did not load the input's region") end
  local region = ARDOUR.RegionFactory.clone_region(whole, false, false)
  local audio_region = region:to_audioregion()
  audio_region:set_fade_in_active(false)
  audio_region:set_fade_out_active(false)
  audio_region:set_envelope_active(false)
  audio_region:set_scale_amplitude(1)
  track:playlist():add_region(region, Temporal.timepos_t(0), 1, false)
  say(string.format("region of %d samples on track '%s' (%d in, %d out), master %d in, %d out",
                    region:length():samples(), track:name(), track:n_inputs():n_audio(),
                    track:n_outputs():n_audio(), s:master_out():n_inputs():n_audio(),
                    s:master_out():n_outputs():n_audio()))

  if uri ~= "-" then
    local plugin = ARDOUR.LuaAPI.new_plugin(s, uri, ARDOUR.PluginType.LV2, "")
    if plugin:isnil() then fail("Ardour does not load the LV2 plug-in " .. uri) end
    if track:add_processor_by_index(plugin, 0, nil, true) ~= 0 then
      fail("Ardour does not insert " .. uri .. " on a mono track")
    end
    say("plug-in '" .. plugin:to_plugininsert():plugin(0):name() .. "' inserted")
    apply_settings(plugin)
    say("parameters: " .. describe_parameters(plugin))
  end

  export_to(s, output_wav)
  if s:save_state("", false, false, false, false, false) ~= 0 then fail("Ardour cannot save the session") end
  say("session saved")
end

local function reload()
  local s = open_session()
  local track = s:route_by_name("harness")
  if track:isnil() then fail("the saved session has no track 'harness'") end
  local plugin = track:nth_plugin(0)
  if not plugin:isnil() then
    say("plug-in '" .. plugin:to_plugininsert():plugin(0):name() .. "' reloaded")
    say("parameters: " .. describe_parameters(plugin))
  end
  export_to(s, output_wav)
end

if mode == "build" then build() else reload() end
-- ardour7-lua closes the session when the script ends.
say("done")
