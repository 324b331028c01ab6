import { createRouter, createWebHashHistory } from 'vue-router';
import { can, signedIn } from './lib/auth.js';
import { SCREENS, startScreen } from './lib/screens.js';
import StartPage from './views/StartPage.vue';
import UploadPage from './views/UploadPage.vue';
import LoginPage from './views/LoginPage.vue';
import LinksPage from './views/LinksPage.vue';
import CodesPage from './views/CodesPage.vue';
import SecurityPage from './views/SecurityPage.vue';
import UsersPage from './views/UsersPage.vue';
import ApiKeysPage from './views/ApiKeysPage.vue';
import TutorialPage from './views/TutorialPage.vue';
import NotFoundPage from './views/NotFoundPage.vue';

// A staff screen needs a sign-in and its permission; its navigation text names the tab.
const staff = (path) => {
  const screen = SCREENS.find((s) => s.to === path);
  return { auth: true, perm: screen.perm, title: screen.key };
};

export const router = createRouter({
  history: createWebHashHistory(),
  routes: [
    { path: '/', component: StartPage },
    { path: '/u/:token', component: UploadPage },
    { path: '/login', component: LoginPage, meta: { title: 'login.title' } },
    { path: '/links', component: LinksPage, meta: staff('/links') },
    { path: '/self-service-codes', component: CodesPage, meta: staff('/self-service-codes') },
    { path: '/security', component: SecurityPage, meta: staff('/security') },
    { path: '/users', component: UsersPage, meta: staff('/users') },
    { path: '/apikeys', component: ApiKeysPage, meta: staff('/apikeys') },
    { path: '/tutorial', component: TutorialPage, meta: { auth: true, title: 'tutorial.title' } },
    { path: '/:rest(.*)*', component: NotFoundPage },
  ],
});

router.beforeEach((to) => {
  if (to.meta.auth && !signedIn.value) return { path: '/login', replace: true };
  // Signed-in staff have nothing to do on the login form.
  if (to.path === '/login' && signedIn.value) return { path: startScreen(can).to, replace: true };
  return true;
});
