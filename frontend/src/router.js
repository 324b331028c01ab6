import { createRouter, createWebHashHistory } from 'vue-router';
import { signedIn } from './lib/auth.js';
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

const admin = { auth: true };

export const router = createRouter({
  history: createWebHashHistory(),
  routes: [
    { path: '/', component: StartPage },
    { path: '/u/:token', component: UploadPage },
    { path: '/login', component: LoginPage },
    { path: '/links', component: LinksPage, meta: admin },
    { path: '/self-service-codes', component: CodesPage, meta: admin },
    { path: '/security', component: SecurityPage, meta: admin },
    { path: '/users', component: UsersPage, meta: admin },
    { path: '/apikeys', component: ApiKeysPage, meta: admin },
    { path: '/tutorial', component: TutorialPage, meta: admin },
    { path: '/:rest(.*)*', component: NotFoundPage },
  ],
});

router.beforeEach((to) => {
  if (to.meta.auth && !signedIn.value) return { path: '/login', replace: true };
  return true;
});
