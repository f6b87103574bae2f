/* The status page: the status document, first from GET /status, then from
   every message of the status WebSocket. */
(function () {
  'use strict';

  var stepTitles = {
    'api.compatibility': 'API compatibility',
    'api.discovery': 'API discovery',
    'api.agent_information': 'Agent information',
    'api.openvpn_configuration': 'OpenVPN configuration',
    'stunnel.connection': 'stunnel connection',
    'openvpn.connection': 'OpenVPN connection',
    'route_table.add_route.lan': 'Route to the agent LAN',
    'route_table.add_route.subnets': 'Routes to the subnets'
  };

  // Codes 0 to 4 are states; 10 and above are failures.
  var kinds = { 0: 'unknown', 1: 'skipped', 2: 'pending', 3: 'done', 4: 'active' };
  var icons = {
    unknown: 'mdi-help-circle', skipped: 'mdi-minus-circle', pending: 'mdi-timer-sand',
    done: 'mdi-check-circle', active: 'mdi-play-circle', failed: 'mdi-alert-circle'
  };

  new Vue({
    el: '#app',
    data: { state: 'unknown', request: null, live: false, server: '' },
    computed: {
      stateLabel: function () {
        return { idle: 'Idle', connecting: 'Connecting', connected: 'Connected' }[this.state] || 'Unknown';
      },
      stateIcon: function () {
        return { idle: 'mdi-power', connecting: 'mdi-sync', connected: 'mdi-vpn' }[this.state] || 'mdi-help-circle';
      }
    },
    methods: {
      kind: function (step) {
        var code = Number(step.status.code);
        return code >= 10 ? 'failed' : (kinds[code] || 'unknown');
      },
      icon: function (step) { return icons[this.kind(step)]; },
      title: function (name) { return stepTitles[name] || name; },
      show: function (text) {
        var document;
        try { document = JSON.parse(text); } catch (e) { return; }
        this.state = document.status;
        this.request = document.activeRequest && typeof document.activeRequest === 'object' ? document.activeRequest : null;
      },
      load: function () {
        var self = this;
        fetch('/status', { headers: { Accept: 'application/json' } }).then(function (res) {
          self.server = res.headers.get('Server') || '';
          return res.text();
        }).then(function (text) { self.show(text); }).catch(function () {});
      },
      listen: function () {
        var self = this;
        var socket = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/');
        socket.onopen = function () { self.live = true; };
        socket.onmessage = function (event) { self.show(event.data); };
        socket.onclose = function () {
          self.live = false;
          setTimeout(function () { self.load(); self.listen(); }, 2000);
        };
      }
    },
    created: function () {
      this.load();
      this.listen();
    }
  });
})();
