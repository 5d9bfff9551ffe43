// Stand-in for the companion application's HTML5 player, with only what the
// outstream player pages call. It records every player made (its id, its VAST
// tag and what was asked of it) in window.standInPlayers, wraps the video in
// the wrapper and control elements a real player adds, and, as a real player
// does, answers play and pause with its own events a moment later.
(function () {
  'use strict';
  var controls = ['_fluid_control_playpause', '_fluid_control_volume_container', '_fluid_control_duration',
                  '_fluid_control_fullscreen', '_fluid_controls_progress_container'];
  window.standInPlayers = [];
  window.fluidPlayerClass = {instances: []};
  window.fluidPlayer = function (id, options) {
    var video = document.getElementById(id);
    if (!video || video.tagName !== 'VIDEO') throw new Error('no video element ' + id);
    var record = {id: id, vastTag: options.vastOptions.adList[0].vastTag, calls: []};
    window.standInPlayers.push(record);
    var wrapper = document.createElement('div');
    wrapper.id = 'fluid_video_wrapper_' + id;
    video.parentNode.insertBefore(wrapper, video);
    wrapper.appendChild(video);
    for (var i = 0; i < controls.length; i++) {
      var control = document.createElement('div');
      control.id = id + controls[i];
      wrapper.appendChild(control);
    }
    var handlers = {};
    var emit = function (event) {
      record.calls.push(event);
      if (handlers[event]) window.setTimeout(handlers[event], 0);
    };
    var player = {
      on: function (event, handler) { handlers[event] = handler; },
      play: function () { emit('play'); },
      pause: function () { emit('pause'); },
      setVolume: function (level) { record.calls.push('setVolume ' + level); }
    };
    window.fluidPlayerClass.instances.push({videoPlayerId: id});
    var init = options.layoutControls && options.layoutControls.playerInitCallback;
    if (init) init();
    return player;
  };
})();
