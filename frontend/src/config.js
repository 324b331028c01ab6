// Operator addresses shown in header and footer; set at build time through VITE_* variables.
const env = import.meta.env;
export const PRODUCT = 'Velquor Upload';
export const SITE_URL = env.VITE_SITE_URL || 'https://velquor.example/';
export const PRIVACY_URL = env.VITE_PRIVACY_URL || 'https://velquor.example/datenschutz';
export const IMPRINT_URL = env.VITE_IMPRINT_URL || 'https://velquor.example/impressum';
export const TERMS_URL = env.VITE_TERMS_URL || 'https://velquor.example/agb';
