import { createApp } from 'vue';
import 'bootstrap/dist/css/bootstrap.min.css';
import './app.css';
import App from './App.vue';
import PersonalLinkNotice from './components/PersonalLinkNotice.vue';
import { router } from './router.js';
import { setSignedOutHandler } from './lib/api.js';

setSignedOutHandler(() => {
  if (router.currentRoute.value.path !== '/login') router.push({ path: '/login', query: { expired: '1' } });
});

createApp(App).component('PersonalLinkNotice', PersonalLinkNotice).use(router).mount('#app');
