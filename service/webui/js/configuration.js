/* The configuration card: GET /configuration, PATCH /configuration with the
   changed settings only, POST /configuration/reset. */
(function () {
  'use strict';

  var choices = {
    'log.severity_level': ['trace', 'debug', 'info', 'warning', 'error', 'fatal'],
    'connection.type': ['tcp', 'udp', 'stunnel'],
    'proxy.enabled': ['false', 'true'],
    'proxy.authentication.method': ['none', 'basic']
  };

  var groups = [
    { title: 'Logging', icon: 'mdi-information', keys: [['log.severity_level', 'Log level']] },
    { title: 'Connection', icon: 'mdi-vpn', keys: [
      ['connection.type', 'Connection type'], ['stunnel.host', 'stunnel host'], ['stunnel.port', 'stunnel port'],
      ['openvpn.dev-node', 'OpenVPN device node']] },
    { title: 'Proxy', icon: 'mdi-web', keys: [
      ['proxy.enabled', 'Use a proxy'], ['proxy.type', 'Proxy type'], ['proxy.host', 'Proxy host'],
      ['proxy.port', 'Proxy port'], ['proxy.authentication.method', 'Authentication'],
      ['proxy.authentication.username', 'User name'], ['proxy.authentication.password', 'Password']] },
    { title: 'Local server', icon: 'mdi-server', keys: [
      ['rest.ssl.certificate', 'Certificate file'], ['rest.ssl.private_key', 'Private key file'],
      ['rest.ssl.configuration', 'OpenSSL configuration']] }
  ];

  function flatten(tree, prefix, out) {
    Object.keys(tree).forEach(function (key) {
      var path = prefix ? prefix + '.' + key : key;
      if (tree[key] !== null && typeof tree[key] === 'object') {
        flatten(tree[key], path, out);
      } else {
        out[path] = String(tree[key]);
      }
    });
    return out;
  }

  function nest(values) {
    var tree = {};
    Object.keys(values).forEach(function (path) {
      var parts = path.split('.');
      var node = tree;
      parts.slice(0, -1).forEach(function (part) { node = node[part] = node[part] || {}; });
      node[parts[parts.length - 1]] = values[path];
    });
    return tree;
  }

  Vue.component('configuration-card', {
    data: function () {
      return { groups: groups, loaded: {}, values: {}, message: '', failed: false, busy: false };
    },
    computed: {
      changed: function () {
        var self = this;
        return Object.keys(this.values).filter(function (key) { return self.values[key] !== self.loaded[key]; });
      }
    },
    methods: {
      choicesOf: function (key) { return choices[key] || null; },
      secret: function (key) { return /password$/.test(key); },
      take: function (text) {
        var values = flatten(JSON.parse(text), '', {});
        this.loaded = values;
        this.values = Object.assign({}, values);
      },
      note: function (text, failed) { this.message = text; this.failed = failed; },
      load: function () {
        var self = this;
        return fetch('/configuration', { headers: { Accept: 'application/json' } })
          .then(function (res) { return res.text(); })
          .then(function (text) { self.take(text); })
          .catch(function () { self.note('The configuration could not be read.', true); });
      },
      save: function () {
        var self = this;
        var update = {};
        this.changed.forEach(function (key) { update[key] = self.values[key]; });
        this.busy = true;
        fetch('/configuration', {
          method: 'PATCH',
          headers: { Accept: 'text/plain', 'Content-Type': 'application/x-www-form-urlencoded' },
          body: JSON.stringify(nest(update))
        }).then(function (res) {
          if (res.ok) {
            self.note('Saved.', false);
            return self.load();
          }
          if (res.status >= 500) {
            // The service could not store the change and kept its settings.
            return res.text().then(function (text) { self.note('Not saved: ' + text.trim(), true); });
          }
          self.note('Not saved: the service refused the values.', true);
        }).catch(function () {
          self.note('Not saved: the service cannot be reached.', true);
        }).then(function () { self.busy = false; });
      },
      reset: function () {
        var self = this;
        this.busy = true;
        fetch('/configuration/reset', { method: 'POST', headers: { Accept: 'application/json' } })
          .then(function (res) {
            if (!res.ok) {
              return res.text().then(function (text) {
                self.note('Not reset: ' + (text.trim() || 'the service did not answer.'), true);
              });
            }
            return res.text().then(function (text) {
              self.take(text);
              self.note('Every setting is back to its default.', false);
            });
          })
          .catch(function () { self.note('Not reset: the service cannot be reached.', true); })
          .then(function () { self.busy = false; });
      }
    },
    created: function () { this.load(); },
    template:
      '<section class="card" data-test="configuration">' +
      '  <h2><i class="mdi mdi-content-save"></i>Configuration</h2>' +
      '  <form @submit.prevent="save">' +
      '    <fieldset v-for="group in groups" :key="group.title">' +
      '      <legend><i class="mdi" :class="group.icon"></i>{{ group.title }}</legend>' +
      '      <label v-for="entry in group.keys" :key="entry[0]" :class="{ dirty: values[entry[0]] !== loaded[entry[0]] }">' +
      '        <span>{{ entry[1] }}</span>' +
      '        <select v-if="choicesOf(entry[0])" v-model="values[entry[0]]" :name="entry[0]">' +
      '          <option v-for="choice in choicesOf(entry[0])" :key="choice" :value="choice">{{ choice }}</option>' +
      '          <option v-if="choicesOf(entry[0]).indexOf(values[entry[0]]) < 0" :value="values[entry[0]]">{{ values[entry[0]] }}</option>' +
      '        </select>' +
      '        <input v-else :type="secret(entry[0]) ? \'password\' : \'text\'" v-model="values[entry[0]]" :name="entry[0]"' +
      '               autocomplete="off" spellcheck="false">' +
      '      </label>' +
      '    </fieldset>' +
      '    <div class="actions">' +
      '      <span class="message" :class="{ failed: failed }" data-test="message">{{ message }}</span>' +
      '      <button type="button" class="secondary" @click="reset" :disabled="busy" data-test="reset">' +
      '        <i class="mdi mdi-refresh"></i>Reset to defaults</button>' +
      '      <button type="submit" :disabled="busy || !changed.length" data-test="save">' +
      '        <i class="mdi mdi-content-save"></i>Save</button>' +
      '    </div>' +
      '  </form>' +
      '</section>'
  });
})();
